#!/usr/bin/env bash
# The documentation site builds from the tree (every Sphinx warning is an error, every
# tutorial runs), and has its pages: each front end's, the presets' with their figures,
# the API of Python and of every public header, and each tutorial with its figure.
#
#   docs_test.sh OUT SOURCE_DIR CMAKE -DNAME=VALUE... SCRIPT
set -euo pipefail
out=$1 source=$2 cmake=$3
shift 3
script="${*: -1}"
set -- "${@:1:$#-1}"
start=$(date +%s)
"$cmake" "$@" "-DOUT=$out" -P "$script"
echo "docs_test: the site took $(($(date +%s) - start)) s"
html="$out/html"
fail() { echo "docs_test: $*" >&2; exit 1; }
for page in index getting-started command python octave cpp presets models validation/report plugins \
            developing api/python api/cpp auto_tutorials/index; do
  [ -s "$html/$page.html" ] || fail "no page $page.html"
done
for tutorial in "$source"/docs/tutorials/plot_*.py; do
  name=$(basename "$tutorial" .py)
  [ -s "$html/auto_tutorials/$name.html" ] || fail "no page for the tutorial $name"
  [ -s "$html/_images/sphx_glr_${name}_001.png" ] || fail "the tutorial $name drew no figure"
done
for figure in "$source"/docs/validation/*.png; do
  [ -s "$html/_images/$(basename "$figure")" ] || fail "the validation report lost $(basename "$figure")"
done
for header in "$source"/include/corti/*.h; do
  grep -qF "&lt;corti/$(basename "$header")&gt;" "$html/api/cpp.html" || fail "api/cpp.html has no <corti/$(basename "$header")>"
done
for name in corti.chain corti.ChainResult.to_xarray corti.Chain.process corti.batch corti.haircell; do
  grep -qF "id=\"$name\"" "$html/api/python.html" || fail "api/python.html does not document $name"
done
# The preset list comes from the README's, between its markers.
grep -qF "measured by corti validate" "$html/presets.html" || fail "presets.html has no preset list"
echo "docs_test: the site builds, with every page, tutorial and figure"
