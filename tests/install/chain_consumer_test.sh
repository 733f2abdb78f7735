#!/usr/bin/env bash
# The chain-only consumer (chain_consumer/) against the prefix consumer_test.sh installed:
# configured with clang, which compiles C++14 unless told otherwise, built, installed into
# a prefix of its own and run from there without LD_LIBRARY_PATH. The program needs only
# libcorti_chain, which must find libcorti_kernels beside itself. Its line must match the
# other consumers' chain sum.
#
#   chain_consumer_test.sh SOURCE_DIR INSTALL_WORK WORK_DIR
#
# INSTALL_WORK is the WORK_DIR of a consumer_test.sh run: its prefix/ and consumer.txt.
# Exits 77 (a skip) without clang++.
set -euo pipefail
source_dir=$1 installed=$2 work=$3
command -v clang++ >/dev/null || { echo "chain_consumer_test: no clang++" >&2; exit 77; }
rm -rf "$work"
mkdir -p "$work"
prefix="$installed/prefix"

cmake -S "$source_dir/tests/install/chain_consumer" -B "$work/build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$work/app" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$work/configure.log"
cmake --build "$work/build" -j 2 >"$work/build.log"
cmake --install "$work/build" >"$work/install.log"
program="$work/app/bin/chain_consumer"

# Without libcorti_kernels among the program's own dependencies, the loader can only find it
# through libcorti_chain's RUNPATH.
readelf -d "$program" >"$work/dynamic.txt"
if grep -F libcorti_kernels "$work/dynamic.txt"; then
  echo "consumer_test: the program itself needs libcorti_kernels; nothing checks the libraries' RUNPATH" >&2
  exit 1
fi
line=$(env -u LD_LIBRARY_PATH "$program")
echo "chain_consumer: $line"
expected=$(sed 's/: haircell as worked;/:/' "$installed/consumer.txt")
if [ "$line" != "$expected" ]; then
  echo "chain_consumer_test: the other consumers printed: $expected" >&2
  exit 1
fi
