#!/usr/bin/env bash
# Makes the Debian package of a build with CPack, checks its name and dependencies,
# unpacks it into a scratch root with dpkg-deb -x and runs that root's corti: list, and
# chain on the built-in stimulus; checks that the man page and the documentation are in it.
#
#   deb_test.sh BUILD_DIR WORK_DIR VERSION [no-man]
# With no-man (a build without help2man) the rest is checked and the test ends skipped.
set -euo pipefail
build=$1 work=$2 version=$3 man=${4:-man}
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb="$work/corti_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "deb_test: no $deb" >&2; ls "$work" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libhwy1 libmatio libsndfile1 libsoxr0 libcairo2; do
  [[ "$depends" == *"$lib"* ]] || { echo "deb_test: the package does not depend on $lib" >&2; exit 1; }
done

# The man page and the documentation are in the package, and the page reads as one.
dpkg-deb -c "$deb" >"$work/contents.txt"
pages=./usr/share/man/man1/corti.1.gz
[ "$man" = no-man ] && pages=""
for f in $pages ./usr/share/doc/corti/README.md ./usr/share/doc/corti/models.md \
         ./usr/share/doc/corti/plugins.md ./usr/share/doc/corti/validation/report.md; do
  grep -qF " $f" "$work/contents.txt" || { echo "deb_test: the package has no $f" >&2; exit 1; }
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
corti="$root/usr/bin/corti"
"$corti" list >"$work/list.txt"
for plugin in haircell phasorfilter softclip; do
  grep -q "^$plugin" "$work/list.txt" || { echo "deb_test: corti list has no $plugin:" >&2; cat "$work/list.txt" >&2; exit 1; }
done
(cd "$work" && "$corti" chain -o out --channels 16)
for f in chain.mat neurogram.png; do
  [ -s "$work/out/$f" ] || { echo "deb_test: corti chain wrote no $f" >&2; exit 1; }
done
if [ -n "$pages" ]; then
  man -l "$root/usr/share/man/man1/corti.1.gz" >"$work/man.txt" 2>"$work/man.err" || { cat "$work/man.err" >&2; exit 1; }
  for section in NAME DESCRIPTION "CORTI CHAIN" "CORTI BATCH" EXAMPLES "SEE ALSO"; do
    grep -q "^$section" "$work/man.txt" || { echo "deb_test: corti(1) has no section $section" >&2; exit 1; }
  done
fi
# Nothing of the build tree is used: the unpacked programs find their libraries and
# plug-ins in the root.
ldd "$corti" >"$work/ldd.txt"
if grep -qF "$build/lib/" "$work/ldd.txt"; then
  echo "deb_test: the unpacked corti uses the build tree:" >&2
  cat "$work/ldd.txt" >&2
  exit 1
fi
echo "deb_test: $deb unpacked; its corti lists the plug-ins and runs the chain"
if [ "$man" = no-man ]; then
  echo "deb_test: no man page to check: this build has no help2man (Debian: help2man)"
  exit 77
fi
