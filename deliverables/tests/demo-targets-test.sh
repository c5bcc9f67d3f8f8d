#!/usr/bin/env bash
# demo-targets-test.sh BUILD_DIR: what the target names of scripts/demo build in a configured tree.
# The demo builds those names alone, so each file the call runs must be among what they give: a
# name that Ninja takes for another file of the same name (a test plug-in named like a bundle)
# builds in a few seconds and leaves the call without its plug-in.
set -euo pipefail
build=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo
targets=$(sed -n 's/^demo_targets="\(.*\)"$/\1/p' "$demo")
[ -n "$targets" ] || { echo "FAILED: no demo_targets line in $demo" >&2; exit 1; }
[ -f "$build/build.ninja" ] || { echo "skipped: $build is not a Ninja tree"; exit 0; }
# Every target named, with what it depends on, as Ninja resolves the names.
# shellcheck disable=SC2086
given=$(cd "$build" && { ninja -t inputs $targets; ninja -t query $targets; })
failures=0
for file in bin/KestrelvaneAIRPluginGIPS bin/kv-call-driver \
  bin/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS \
  bin/KestrelvaneAV.plugin/Contents/MacOS/KestrelvaneAV; do
  if ! grep -qxF -- "$file" <<<"$(sed 's/^ *//' <<<"$given")"; then
    echo "FAILED: building the demo's targets ($targets) does not build $file" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "the demo's targets build what the call runs"
exit "$failures"
