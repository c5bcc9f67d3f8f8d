#!/usr/bin/env bash
# copied-call-test.sh BUILD_DIR: the bridge, both plug-in bundles and kv-call-driver, copied out of
# the build tree as a product builder copies them, make a call with the build tree out of sight:
# once all in one folder, once with each bundle in the user's plug-in folder. A binary that finds a
# library only through a path into the build tree fails to start here, where it would pass inside it.
set -euo pipefail
build=$(cd "$1" && pwd)
bin=$build/bin
work=$(mktemp -d /tmp/kv-copied.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Everything the build puts beside the bridge is the product; the bundles go where a layout puts them.
together=$work/together
mkdir -p "$together"
cp -a "$bin/." "$together/"
apart=$work/apart
mkdir -p "$apart/home/.mozilla/plugins"
for entry in "$bin"/*; do
  case "$entry" in
    *.bundle | *.plugin) cp -a "$entry" "$apart/home/.mozilla/plugins/" ;;
    *) cp -a "$entry" "$apart/" ;;
  esac
done

# No copied program or module may name the build tree as a place to find its libraries.
while IFS= read -r -d '' file; do
  if head -c 4 "$file" | grep -q 'ELF'; then
    paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
    case "$paths" in *"$build"*) fail "$file looks for its libraries in the build tree: $paths" ;; esac
  fi
done < <(find "$work" -type f -print0)

# The calls run with the build tree hidden behind an empty folder, where this process may mount one.
hide=()
caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
if [ -n "$caps" ] && [ $((0x$caps >> 21 & 1)) = 1 ]; then
  hide=(unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none "$0" && exec "$@"' "$build")
else
  echo "note: the build tree stays in sight (no CAP_SYS_ADMIN); the copies' library paths were checked"
fi

call() {  # call NAME FOLDER: an audio call through the copies in FOLDER, with HOME in FOLDER/home
  local name=$1 folder=$2 code=0
  mkdir -p "$folder/home" "$work/$name-out"
  # Bounded: the driver ends a call of --seconds 1 within a minute or two, whatever the bridges do.
  HOME=$folder/home timeout 150 "${hide[@]}" "$folder/kv-call-driver" --seconds 1 --out "$work/$name-out" \
    >"$work/$name.out" 2>&1 || code=$?
  if [ "$code" -ne 0 ]; then
    fail "the call through the copies $name ended with $code"
    tail -n 30 "$work/$name.out" >&2
  else
    echo "the call through the copies $name carried media both ways"
  fi
}
call together "$together"
call apart "$apart"
exit "$failures"
