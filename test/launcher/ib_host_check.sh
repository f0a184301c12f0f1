#!/usr/bin/env bash
# What the host sees of test/netns-run --ib: no /sys/class/infiniband while a
# program runs inside (which does see its two devices) nor after it; and
# without root the launcher still skips with 77.
#   ib_host_check.sh LAUNCHER
set -u
launcher="$1"
if [ "$(id -u)" -ne 0 ]; then
  "$launcher" --ib 2 true
  exit $?  # 77 is the skip this check expects to see
fi
fail() {
  echo "ib_host_check: $*" >&2
  exit 1
}
[ ! -e /sys/class/infiniband ] || fail "the host has /sys/class/infiniband before the run"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/up" "$dir/go"
"$launcher" --ib 2 bash -c "ls /sys/class/infiniband >'$dir/up'; cat '$dir/go' >/dev/null" &
pid=$!
inside=$(cat "$dir/up")
[ "$inside" = $'soft0\nsoft1' ] || fail "inside the run: '$inside'"
[ ! -e /sys/class/infiniband ] || fail "the host sees /sys/class/infiniband during the run"
echo go >"$dir/go"
wait "$pid" || fail "the run ended with $?"
[ ! -e /sys/class/infiniband ] || fail "the host has /sys/class/infiniband after the run"
# Without the rights to make namespaces the launcher skips.
chmod 755 "$dir"
cp "$launcher" "$dir/netns-run"
chmod 755 "$dir/netns-run"
setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/netns-run" --ib 2 true 2>/dev/null
rc=$?
[ "$rc" -eq 77 ] || fail "without root the launcher gave $rc, not 77"
echo "ib_host_check: ok"
