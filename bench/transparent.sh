#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): transparent mode against forward mode per
# byte, in the same run, and the owning-process lookup with 2000 processes running.
#
#   bench/transparent.sh BUILD REPS SECONDS     writes the section's Markdown to stdout
#
# The traffic runs in two network namespaces of its own (made and removed here, as root): a
# sink on the "remote" side, and on the "host" side zorvnet --transparent with one forward pair
# and the pass-through filter. The same client uploads once through the pair (forward mode)
# and once straight to the sink's address (intercepted), alternately, REPS times each.
set -euo pipefail
build=$1 reps=$2 seconds=$3

echo "## Transparent mode"
echo
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
  echo "Not measured: it needs root, nft and ip (network namespaces and their rules)."
  exit 0
fi

work=$(mktemp -d)
chmod 700 "$work"
host=zbench$$-host remote=zbench$$-remote
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$remote" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$host"
ip netns add "$remote"
ip -n "$host" link set lo up
ip -n "$remote" link set lo up
ip -n "$host" link add vh type veth peer name vr netns "$remote"
ip -n "$host" addr add 10.88.0.1/24 dev vh
ip -n "$remote" addr add 10.88.0.2/24 dev vr
ip -n "$host" link set vh up
ip -n "$remote" link set vr up

cat >"$work/load.py" <<'PY'
import socket, sys, time, json
if sys.argv[1] == "sink":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[2], int(sys.argv[3]))); s.listen(16)
    while True:
        c, _ = s.accept()
        total = 0
        while True:
            d = c.recv(1 << 20)
            if not d: break
            total += len(d)
        c.sendall(str(total).encode()); c.close()
else:
    host, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    c = socket.create_connection((host, port))
    chunk = b"x" * (1 << 16)
    sent, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        c.sendall(chunk); sent += len(chunk)
    c.shutdown(socket.SHUT_WR)
    got = int(c.recv(64) or b"0")
    elapsed = time.monotonic() - start
    print(json.dumps({"mb_per_s": got / elapsed / 1e6, "complete": got == sent}))
PY
ip netns exec "$remote" python3 "$work/load.py" sink 10.88.0.2 5001 >/dev/null 2>&1 & pids+=($!)
mkdir -m 700 "$work/root" "$work/root/devices"
ZORV_HOST_ROOT="$work/root" ip netns exec "$host" "$build/drivers/zorvnet/zorvnet" --transparent --name=benchtp \
  "tcp:10.88.0.1:5002=10.88.0.2:5001" >"$work/zorvnet.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -S "$work/root/devices/Ctrlbenchtp" ] && break; sleep 0.05; done
ZORV_HOST_ROOT="$work/root" "$build/examples/zorv_passthrough" benchtp >"$work/filter.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do grep -q "filtering through" "$work/filter.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.5  # the sink

: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  for mode in forward transparent; do
    if [ $mode = forward ]; then target="10.88.0.1 5002"; else target="10.88.0.2 5001"; fi
    # shellcheck disable=SC2086
    r=$(ip netns exec "$host" python3 "$work/load.py" client $target "$seconds" 2>/dev/null) || r='{"mb_per_s": 0, "complete": false}'
    echo "{\"mode\": \"$mode\", \"result\": $r}" >>"$work/runs.jsonl"
  done
done
owner=$("$build/bench/zorv_bench_owner" --benchmark_format=json 2>/dev/null || echo '{}')

python3 - "$work/runs.jsonl" "$reps" "$seconds" "$owner" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
reps, seconds = sys.argv[2], sys.argv[3]
med = {m: statistics.median(r["result"]["mb_per_s"] for r in runs if r["mode"] == m) for m in ("forward", "transparent")}
bad = sum(1 for r in runs if not r["result"]["complete"])
ratio = med["transparent"] / med["forward"] if med["forward"] else 0
print(f"One connection uploads for {seconds} s through zorvnet and the pass-through filter, {reps} times in each mode, "
      "alternately, between two network namespaces joined by a veth pair; the client and the sink are Python "
      "(the same in both modes). Forward: the client connects to a forward pair on the host's address. "
      "Transparent: it connects straight to the sink's address and is intercepted.")
print()
print("| Mode | Median MB/s |")
print("|---|---|")
for m in ("forward", "transparent"):
    print(f"| {m} | {med[m]:.1f} |")
print()
print(f"Transparent / forward: {ratio:.2f} (target: transparent costs no more per byte, ratio at least 0.95 "
      f"within the run's noise: {'met' if ratio >= 0.95 else 'NOT met'}). Runs with bytes missing: {bad}.")
print()
try:
    b = json.loads(sys.argv[4])["benchmarks"][0]
    print(f"Owning-process lookup (socket diagnostics, then the /proc index) for a connection of a process started "
          f"just before it, with {int(b['processes'])} other processes running: median {b['median_us']:.0f} us, "
          f"mean {b['real_time']:.0f} us over {b['iterations']} connections, wrong owner {int(b['wrong_owner'])} "
          f"times; building the index over every process once took {b['first_build_ms']:.0f} ms. "
          f"Target: median below 1000 us: {'met' if b['median_us'] < 1000 else 'NOT met'}.")
except Exception:
    print("Owning-process lookup: the benchmark did not run.")
PY
