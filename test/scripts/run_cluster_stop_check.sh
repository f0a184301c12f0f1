#!/usr/bin/env bash
# scripts/run-cluster acts on SIGTERM at once while its readiness probe (the
# client tool's shard-status call) goes unanswered: every program it starts
# is a stub here, the probe one that never ends.
#   run_cluster_stop_check.sh SOURCE_DIR
set -u
src="$1"
launcher="$src/test/netns-run"
if [ "$(id -u)" -ne 0 ]; then
  "$launcher" true
  exit $?  # the launcher's skip, 77
fi
fail() {
  echo "run_cluster_stop_check: $*" >&2
  [ -n "${probe:-}" ] && kill -KILL "$(cat "$probe" 2>/dev/null)" 2>/dev/null
  exit 1
}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
build="$dir/build" run="$dir/run" probe="$dir/probe.pid"
stub() {
  mkdir -p "$(dirname "$build/$1")"
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$build/$1"
  chmod +x "$build/$1"
}
stub tools/streamfs_sim/tevo-streamfs-sim \
  'while [ $# -gt 0 ]; do [ "$1" = --addr-file ] && echo fm_addr_list=127.0.0.1:1 >"$2"; shift; done
echo "streamfs-sim: masters"; exec sleep 600'
stub tools/chunkstore_sim/tevo-chunkstore-sim "echo 'ready {\"masters\":[\"127.0.0.1:2\"]}'; exec sleep 600"
stub tools/slotmaster/tevo-slotmaster 'echo "listening on"; exec sleep 600'
stub src/kv/indexserver/server_main/indexserver 'exec sleep 600'
stub tools/kvclient/tevo-kvclient "echo \$\$ >'$probe'; exec sleep 600"
mkdir -p "$run/etc-tevo" "$run/log" "$run/upper" "$run/work" "$run/chunkstore"

"$launcher" bash "$src/scripts/run-cluster" "$run" "$build" stopcheck 2 >"$dir/out" 2>&1 &
launched=$!
for _ in $(seq 300); do
  [ -s "$probe" ] && break
  kill -0 "$launched" 2>/dev/null || fail "the script ended before its probe: $(cat "$dir/out")"
  sleep 0.1
done
[ -s "$probe" ] || fail "no probe within 30 s: $(cat "$dir/out")"
kill -TERM "$(cat "$run/cluster.pid")" || fail "no cluster.pid"
# Its stop is the stubs' SIGTERM: a second or so; the probe would hold it 600 s.
for _ in $(seq 200); do
  kill -0 "$launched" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$launched" 2>/dev/null; then
  fail "still running 20 s after SIGTERM while its probe waits"
fi
wait "$launched"
[ ! -e "$run/cluster.pid" ] || fail "cluster.pid left behind"
[ ! -e "/proc/$(cat "$probe")" ] || fail "the probe was left running"
exit 0
