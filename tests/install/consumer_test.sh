#!/usr/bin/env bash
# Installs corti into a scratch prefix and uses it as another project would: a tiny CMake
# project through find_package(corti), shared and static, and the same source through
# pkg-config; each runs a kernel on a worked call and the chain, and all must print the
# same bits. Then the installed headers are checked to be the public ones, each compiling
# alone, and the shared libraries to export the public API only.
#
#   consumer_test.sh SOURCE_DIR WORK_DIR BUILD_DIR
#   consumer_test.sh SOURCE_DIR WORK_DIR --library-only [EXPECTED]
#
# The line the consumers print is left in WORK_DIR/consumer.txt; EXPECTED is such a file of
# another run, whose line this one must match.
#
# With --library-only, corti is first configured and built with CORTI_LIBRARY_ONLY (in a
# Debug build, so that the bits are also checked against another optimisation level) and
# must find none of the tools' dependencies nor install any tool.
set -euo pipefail
source_dir=$1 work=$2 build=$3
worked="$source_dir/tests/data/worked_calls.txt"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

if [ "$build" = --library-only ]; then
  build="$work/build"
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCORTI_LIBRARY_ONLY=ON >"$work/configure.log"
  if grep -Ei '^(MATIO|SNDFILE|PNG|CAIRO|HDF5|CORTI_MKOCTFILE|CORTI_OCTAVE_CLI|Python3|pybind11|GTest|benchmark)[A-Za-z_]*:' \
      "$build/CMakeCache.txt"; then
    echo "consumer_test: the library-only build looked for the tools' dependencies" >&2
    exit 1
  fi
  cmake --build "$build" -j 2 >"$work/build.log"
fi
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name corti.pc)")/..
if [ "$3" = --library-only ] && [ -n "$(find "$prefix" -name '*.mex' -o -name 'corti' -type f -o -name '*plugins*')" ]; then
  echo "consumer_test: the library-only build installed tools:" >&2
  find "$prefix" -name '*.mex' -o -name 'corti' -type f -o -name '*plugins*' >&2
  exit 1
fi

cmake -S "$source_dir/tests/install/consumer" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/find.log"
cmake --build "$work/find" -j 2 >>"$work/find.log"
ldd "$work/find/consumer_shared" >"$work/ldd.txt"
grep -qF "$(cd "$libdir" && pwd)/libcorti_chain.so.0" "$work/ldd.txt" || {
  echo "consumer_test: consumer_shared does not use the installed libcorti_chain.so.0:" >&2
  cat "$work/ldd.txt" >&2
  exit 1
}
shared=$("$work/find/consumer_shared" "$worked")
static=$("$work/find/consumer_static" "$worked")

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -O2 -ffp-contract=off "$source_dir/tests/install/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs corti) -o "$work/consumer_pkgconfig"
pc=$(LD_LIBRARY_PATH="$libdir" "$work/consumer_pkgconfig" "$worked")

echo "find_package, shared: $shared"
echo "find_package, static: $static"
echo "pkg-config:           $pc"
if [ "$shared" != "$static" ] || [ "$shared" != "$pc" ]; then
  echo "consumer_test: the three builds disagree" >&2
  exit 1
fi
if [ -n "${4:-}" ] && [ "$shared" != "$(cat "$4")" ]; then
  echo "consumer_test: $4 says: $(cat "$4")" >&2
  exit 1
fi
echo "$shared" >"$work/consumer.txt"

# Only the public headers are installed, each complete in itself: it compiles alone, on
# nothing but the installed headers and the standard library.
installed_headers=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort)
public_headers=$( (cd "$source_dir/include" && ls corti/*.h; echo corti/version.h) | sort)
if [ "$installed_headers" != "$public_headers" ]; then
  echo "consumer_test: the installed headers are not the public ones:" >&2
  diff <(echo "$public_headers") <(echo "$installed_headers") >&2 || true
  exit 1
fi
for header in $installed_headers; do
  c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - <<<"#include <$header>" \
    >"$work/header.log" 2>&1 || {
    echo "consumer_test: <$header> does not compile on its own:" >&2
    cat "$work/header.log" >&2
    exit 1
  }
done

# The shared libraries export the public API by name (tests/install/exports.txt, one
# qualified name a line, the parameters left off) and nothing else: no reference form, no
# vector target's function, no fast mathematics function, no thread crew.
for lib in libcorti_kernels.so.0 libcorti_chain.so.0; do
  nm -D --defined-only --demangle "$libdir/$lib" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }' \
    | sed -E 's/@@?CORTI_0$//; s/\[abi:[a-z0-9]+\]//g; s/\(.*//' | grep -vx CORTI_0 | LC_ALL=C sort -u \
    | sed "s|^|$lib |"
done >"$work/exports.txt"
if ! diff "$source_dir/tests/install/exports.txt" "$work/exports.txt" >"$work/exports.diff"; then
  echo "consumer_test: the libraries do not export the public API (< expected, > exported):" >&2
  head -40 "$work/exports.diff" >&2
  exit 1
fi
echo "consumer_test: find_package and pkg-config builds agree; the libraries export the public API only"
