#!/usr/bin/env bash
# scripts/demo in a copy of its own, with scripts/install-deps, scripts/build and kv-call-driver
# replaced by stand-ins that note being run: a wrong option is refused before anything is installed,
# built or started; --out DIR receives the call and the last line names DIR; the last line names
# only what the call left (no pictures where no display was reached).
set -euo pipefail
demo=$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo
work=$(mktemp -d /tmp/kv-demo-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$work/tree/scripts" "$work/tree/build/bin"
cp "$demo" "$work/tree/scripts/demo"
for step in install-deps build; do
  printf '#!/usr/bin/env bash\necho %s >> "%s/ran"\n' "$step" "$work" > "$work/tree/scripts/$step"
done
# The build's stand-in also notes what it was asked to build.
printf 'echo "$* targets: ${KV_TARGETS:-all}" > "%s/built"\n' "$work" >> "$work/tree/scripts/build"
# The driver's stand-in writes what a call without pictures leaves in --out and prints its arguments.
cat > "$work/tree/build/bin/kv-call-driver" <<EOF
#!/usr/bin/env bash
if [ "\$1" = --help ]; then echo "  --seconds N          stand-in"; exit 0; fi
echo kv-call-driver >> "$work/ran"
echo "driver arguments: \$*"
out=
while [ \$# -gt 0 ]; do
  if [ "\$1" = --out ]; then out=\$2; fi
  shift
done
touch "\$out/a-hears.wav" "\$out/b-hears.wav" "\$out/call.pcap"
EOF
chmod +x "$work/tree/build/bin/kv-call-driver"

run() {  # run NAME ARGS...: the demo's output in $work/NAME.out, its exit code in $code
  local name=$1
  shift
  rm -f "$work/ran"
  code=0
  # Bounded: a check that fell through to a build or a display would otherwise hang here.
  DISPLAY=:4242 timeout 20 bash "$work/tree/scripts/demo" "$@" > "$work/$name.out" 2>&1 || code=$?
}
ran() { [ -f "$work/ran" ] && tr '\n' ' ' < "$work/ran"; }

# Refused at once, naming what is wrong, with nothing run.
while IFS='|' read -r name args message; do
  read -r -a argv <<< "$args"
  run "$name" "${argv[@]}"
  [ "$code" = 2 ] || fail "$name: exit code $code, not 2: $(cat "$work/$name.out")"
  grep -qF -- "$message" "$work/$name.out" || fail "$name: no '$message' in: $(cat "$work/$name.out")"
  [ -z "$(ran)" ] || fail "$name: ran $(ran)before refusing"
done <<'CASES'
unknown|--foo|unknown option '--foo'
no value|--seconds|--seconds wants a value
seconds not a number|--seconds 3x|--seconds wants a whole number from 1 to 600
seconds too long|--seconds 601|--seconds wants a whole number from 1 to 600
ports not a range|--ports-a 47100|--ports-a wants FIRST-LAST
plain argument|KVS|unknown argument 'KVS'
screenshots without video|--audio-only --screenshots|--screenshots wants video
CASES

# --help answers at once too.
run help --help
[ "$code" = 0 ] && grep -q "^usage: bash scripts/demo" "$work/help.out" &&
  grep -q "^  --seconds N          stand-in" "$work/help.out" || fail "--help: $(cat "$work/help.out")"
[ -z "$(ran)" ] || fail "--help ran $(ran)"

# The demo builds what the call runs and nothing else: the bridge, both bundles and the driver, each
# a target the tree defines.
run built --seconds 1
[ "$code" = 0 ] || fail "built: exit code $code: $(cat "$work/built.out")"
expected="plain targets: KestrelvaneAIRPluginGIPS KVaneAVPluginGIPS KestrelvaneAV kv-call-driver"
[ "$(cat "$work/built" 2>/dev/null)" = "$expected" ] || fail "built: '$(cat "$work/built" 2>/dev/null)', not '$expected'"
top=$(cd "$(dirname "$demo")/.." && pwd)
for target in KestrelvaneAIRPluginGIPS KVaneAVPluginGIPS KestrelvaneAV kv-call-driver; do
  grep -rqE --include=CMakeLists.txt "(add_executable|kv_plugin_bundle)\($target( |\$)" "$top" ||
    fail "built: no target $target in the tree"
done

# --out DIR: the call goes there, and the last line names DIR and only what the call left.
run out --out "$work/mine" --seconds 2
[ "$code" = 0 ] || fail "--out: exit code $code: $(cat "$work/out.out")"
[ "$(ran)" = "install-deps build kv-call-driver " ] || fail "--out: ran $(ran)"
grep -q "^driver arguments: --out $work/mine --video --seconds 2\$" "$work/out.out" ||
  fail "--out: the driver was not given DIR alone: $(cat "$work/out.out")"
expected="demo: $work/mine holds recordings, the capture and the driver's output"
[ "$(tail -n1 "$work/out.out")" = "$expected" ] ||
  fail "--out: last line '$(tail -n1 "$work/out.out")', not '$expected'"
[ -f "$work/mine/driver.txt" ] || fail "--out: no driver.txt in DIR"

exit $((failures > 0))
