#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): what interception by cgroup costs a program
# outside the chosen group, against no zorvnet at all, in the same run.
#
#   bench/cgroup.sh BUILD REPS SECONDS     writes the section's Markdown to stdout
#
# Two network namespaces of its own (made and removed here, as root), a sink and an echo server
# on the "remote" side. On the "host" side the same client runs, outside the group, alternately
# with `zorvnet --transparent --cgroup=<a group of this run>` and the pass-through filter running
# and with neither: a bulk upload for SECONDS, and request/response (64 bytes each way) for
# SECONDS, REPS times each; a third row, connection tracking alone (one nft rule with a ct
# expression, no zorvnet), tells what of the difference is the kernel's conntrack, which
# zorvnet's rules turn on in the namespace. zorvnet runs through nsenter so that it sees the cgroup tree, which
# `ip netns exec` hides behind a fresh /sys.
set -euo pipefail
build=$1 reps=$2 seconds=$3

echo "## Interception by cgroup: the programs outside"
echo
mount=$(awk '$0 ~ / - cgroup2 / {print $5; exit}' /proc/self/mountinfo)
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null || [ -z "$mount" ]; then
  echo "Not measured: it needs root, nft, ip and a cgroup v2 mount."
  exit 0
fi

work=$(mktemp -d)
chmod 700 "$work"
host=zbcg$$-host remote=zbcg$$-remote group="$mount/zorvbench-$$"
pids=() zorvnet=() filter=()
stop_zorvnet() {
  for pid in "${filter[@]}" "${zorvnet[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  filter=() zorvnet=()
}
cleanup() {
  stop_zorvnet
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$remote" 2>/dev/null || true
  rmdir "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$group"

ip netns add "$host"
ip netns add "$remote"
ip -n "$host" link set lo up
ip -n "$remote" link set lo up
ip -n "$host" link add vh type veth peer name vr netns "$remote"
ip -n "$host" addr add 10.89.0.1/24 dev vh
ip -n "$remote" addr add 10.89.0.2/24 dev vr
ip -n "$host" link set vh up
ip -n "$remote" link set vr up

cat >"$work/load.py" <<'PY'
import json, socket, sys, threading, time
def sink(c):
    total = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        total += len(d)
    c.sendall(str(total).encode()); c.close()
def echo(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(64)
        if not d: break
        c.sendall(d)
    c.close()
if sys.argv[1] == "serve":
    for port, handler in ((5001, sink), (5002, echo)):
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("10.89.0.2", port)); s.listen(16)
        threading.Thread(target=lambda s=s, h=handler: [threading.Thread(target=h, args=(s.accept()[0],)).start() for _ in iter(int, 1)], daemon=True).start()
    threading.Event().wait()
seconds = float(sys.argv[2])
if sys.argv[1] == "bulk":
    c = socket.create_connection(("10.89.0.2", 5001))
    chunk = b"x" * (1 << 16)
    sent, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        c.sendall(chunk); sent += len(chunk)
    c.shutdown(socket.SHUT_WR)
    got = int(c.recv(64) or b"0")
    print(json.dumps({"value": got / (time.monotonic() - start) / 1e6, "complete": got == sent}))
else:
    c = socket.create_connection(("10.89.0.2", 5002))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request, times, start = b"r" * 64, [], time.monotonic()
    while time.monotonic() - start < seconds:
        t = time.perf_counter(); c.sendall(request); got = b""
        while len(got) < 64: got += c.recv(64 - len(got))
        times.append(time.perf_counter() - t)
    times.sort()
    print(json.dumps({"value": times[len(times) // 2] * 1e6, "complete": True}))
PY
ip netns exec "$remote" python3 "$work/load.py" serve >/dev/null 2>&1 & pids+=($!)
mkdir -m 700 "$work/root" "$work/root/devices"
start_zorvnet() {
  ZORV_HOST_ROOT="$work/root" nsenter --net="/run/netns/$host" "$build/drivers/zorvnet/zorvnet" --transparent \
    --name=benchcg "--cgroup=${group#"$mount"/}" >>"$work/zorvnet.log" 2>&1 & zorvnet+=($!)
  for _ in $(seq 200); do [ -S "$work/root/devices/Ctrlbenchcg" ] && break; sleep 0.05; done
  ZORV_HOST_ROOT="$work/root" "$build/examples/zorv_passthrough" benchcg >"$work/filter.log" 2>&1 & filter+=($!)
  for _ in $(seq 200); do grep -q "filtering through" "$work/filter.log" 2>/dev/null && break; sleep 0.05; done
}
sleep 0.5  # the servers

: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  for mode in none conntrack cgroup; do
    [ $mode = cgroup ] && start_zorvnet
    if [ $mode = conntrack ]; then
      ip netns exec "$host" nft -f - <<'NFT'
table inet zorvbench_ct {
	chain output {
		type route hook output priority mangle; policy accept;
		ct state invalid return
	}
}
NFT
    fi
    for kind in bulk rr; do
      r=$(ip netns exec "$host" python3 "$work/load.py" $kind "$seconds" 2>/dev/null) || r='{"value": 0, "complete": false}'
      echo "{\"mode\": \"$mode\", \"kind\": \"$kind\", \"result\": $r}" >>"$work/runs.jsonl"
    done
    [ $mode = cgroup ] && stop_zorvnet
    [ $mode = conntrack ] && ip netns exec "$host" nft delete table inet zorvbench_ct
  done
done

python3 - "$work/runs.jsonl" "$reps" "$seconds" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
reps, seconds = sys.argv[2], sys.argv[3]
med = {(m, k): statistics.median(r["result"]["value"] for r in runs if r["mode"] == m and r["kind"] == k)
       for m in ("none", "conntrack", "cgroup") for k in ("bulk", "rr")}
bad = sum(1 for r in runs if not r["result"]["complete"])
print(f"A Python client outside the chosen cgroup, between two network namespaces joined by a veth pair: a bulk "
      f"upload for {seconds} s and request/response (64 bytes each way, one connection) for {seconds} s, {reps} times "
      "each, alternately with no zorvnet, with connection tracking alone, and with `zorvnet --transparent --cgroup=GROUP` and the pass-through "
      "filter running (GROUP holds no process).")
print()
print("| | no zorvnet | conntrack alone | zorvnet --cgroup | zorvnet / none | zorvnet / conntrack |")
print("|---|---|---|---|---|---|")
def ratio(a, b):
    return a / b if b else 0
bulk = ratio(med[("cgroup", "bulk")], med[("none", "bulk")])
rr = ratio(med[("cgroup", "rr")], med[("none", "rr")])
for k, name in (("bulk", "bulk, median MB/s"), ("rr", "request/response, median of the runs' p50 us")):
    print(f"| {name} | {med[('none', k)]:.1f} | {med[('conntrack', k)]:.1f} | {med[('cgroup', k)]:.1f} | "
          f"{ratio(med[('cgroup', k)], med[('none', k)]):.3f} | {ratio(med[('cgroup', k)], med[('conntrack', k)]):.3f} |")
print()
met = bulk >= 0.95 and rr <= 1.05
print(f"Target: within 5 % of no zorvnet for both (bulk ratio at least 0.95, p50 ratio at most 1.05): "
      f"{'met' if met else 'NOT met'}. Runs with bytes missing: {bad}.")
print()
PY
