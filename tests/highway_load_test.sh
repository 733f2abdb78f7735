#!/usr/bin/env bash
# Highway's library as corti opens it (simd/highway.cpp): not in a process on the shared
# kernel library until its first vector call, and in it after. Where it cannot be loaded (a
# file of its soname first on the library path, which is no library), the first vector call
# of that program and of the chain command fails and says so, naming the library and the
# loader's reason: no crash, and no run on some other target; the command's --version,
# which makes no vector call, still runs.
#
#   highway_load_test.sh LAZY_HIGHWAY CORTI SONAME WORK_DIR
set -euo pipefail
lazy=$1 corti=$2 soname=$3 work=$4
rm -rf "$work"
mkdir -p "$work/standin"

"$lazy"

: >"$work/standin/$soname"
export LD_LIBRARY_PATH="$work/standin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# WHAT STATUS EXPECTED: WHAT ended with STATUS and said that the stand-in cannot be loaded.
said_why() {
  local what=$1 status=$2 expected=$3
  if [ "$status" -ne "$expected" ]; then
    echo "highway_load_test: $what ended with status $status, not $expected:" >&2
    cat "$work/$what.txt" >&2
    exit 1
  fi
  if ! grep -qF "cannot load $soname" "$work/$what.txt" || ! grep -qF "$work/standin/$soname" "$work/$what.txt"; then
    echo "highway_load_test: $what does not say that $work/standin/$soname cannot be loaded:" >&2
    cat "$work/$what.txt" >&2
    exit 1
  fi
}
status=0
"$lazy" >"$work/lazy.txt" 2>&1 || status=$?
said_why lazy "$status" 3
status=0
(cd "$work" && "$corti" chain -o out --channels 4) >"$work/chain.txt" 2>&1 || status=$?
said_why chain "$status" 1
"$corti" --version >/dev/null
echo "highway_load_test: loaded at the first vector call; a library that cannot be loaded is said"
