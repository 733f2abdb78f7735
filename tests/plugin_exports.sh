#!/usr/bin/env bash
# plugin_exports.sh MODULE...
#
# Every plug-in module (NAME.so for the stand-in host, NAME.mex for Octave) exports
# mexFunction and mexVersion and nothing else, whatever the visibility of the kernel objects
# linked into it (cmake/corti-module.map).
set -euo pipefail
if ! command -v nm > /dev/null; then
  echo "plugin_exports: no nm (binutils): skipped"
  exit 77
fi
[ "$#" -gt 0 ] || { echo "plugin_exports: no modules given" >&2; exit 1; }
status=0
for module in "$@"; do
  exports=$(nm -D --defined-only "$module" | awk '{ print $NF }' | sort | tr '\n' ' ')
  if [ "$exports" != "mexFunction mexVersion " ]; then
    echo "plugin_exports: $module exports more or less than mexFunction and mexVersion:" >&2
    nm -D --defined-only "$module" | c++filt | head -20 >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "plugin_exports: $# modules export mexFunction and mexVersion only"
exit "$status"
