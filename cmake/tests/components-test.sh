#!/usr/bin/env bash
# components-test.sh CMAKE SOURCE_DIR C_COMPILER CXX_COMPILER
# Configures the tree (nothing is built) with choices of KV_COMPONENTS and KV_BUILD_FUZZ that a
# developer gets wrong, and expects each to stop at configure time naming what is wrong; a list that
# holds what its folders need configures.
set -uo pipefail
cmake=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d /tmp/kv-components-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME fail|pass TEXT cmake-arguments...: TEXT must appear in the output ("" for none).
expect() {
  local name=$1 outcome=$2 text=$3
  shift 3
  local out
  out=$("$cmake" -S "$source" -B "$work/$name" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKV_BUILD_BENCH=OFF "$@" 2>&1)
  local code=$?
  local ok=1
  if [ "$outcome" = fail ] && [ $code -eq 0 ]; then ok=0; fi
  if [ "$outcome" = pass ] && [ $code -ne 0 ]; then ok=0; fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then ok=0; fi
  if [ $ok = 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: expected $outcome (exit $code) with '$text'; cmake said:"
    sed 's/^/    /' <<<"$out" | tail -30
    failures=$((failures + 1))
  fi
  rm -rf "${work:?}/$name"
}

#      name                 outcome  the output names                    arguments
expect unknown-folder       fail     "nosuchfolder"                      -DKV_COMPONENTS=nosuchfolder
expect unknown-among-known  fail     "platform/nosuch"                   "-DKV_COMPONENTS=IceImplementation/Lang;platform/nosuch"
expect needs-left-out       fail     "platform/audiodev"                 -DKV_COMPONENTS=deliverables
expect fuzz-with-gcc        fail     "KV_BUILD_FUZZ needs clang"         -DKV_BUILD_FUZZ=ON -DKV_COMPONENTS=IceImplementation/Lang \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
expect needs-given          pass     ""                                  "-DKV_COMPONENTS=platform/audiodev;deliverables"

exit $((failures > 0))
