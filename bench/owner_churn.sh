#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): request/response latency on one
# intercepted connection while short-lived processes connect and exit, against the same
# figure without them, in the same run.
#
#   bench/owner_churn.sh BUILD REPS SECONDS     writes the section's Markdown to stdout
#
# Two network namespaces of its own (bench/netns.sh: made and removed here, as root, however
# the script ends) joined by a veth pair: an echo server on the "remote" side; on the "host"
# side zorvnet --transparent with the pass-through filter, one client making 64-byte exchanges on one connection for SECONDS, and,
# in every other measurement, 500 processes started across those SECONDS (at most 50 at a time)
# that each connect to the remote side, exchange a byte and exit, so that each new connection
# is intercepted and its owner looked up while the client's exchanges go on. Quiet and churn
# alternate REPS times each.
set -euo pipefail
build=$1 reps=$2 seconds=$3

echo "## Owner lookups beside relaying"
echo
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
  echo "Not measured: it needs root, nft and ip (network namespaces and their rules)."
  exit 0
fi

. "$(dirname "$0")/netns.sh"
netns_begin
host=zchurn$$-host remote=zchurn$$-remote
netns_add "$host" "$remote"
netns_link "$host" "$remote" 10.89.0.1/24 10.89.0.2/24

cat >"$work/load.py" <<'PY'
import json, os, socket, sys, threading, time
mode = sys.argv[1]
if mode == "echo":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[2], 0)); s.listen(256)  # a port the kernel chooses, said on stdout
    print("listening", s.getsockname()[1], flush=True)
    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
        c.close()
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
elif mode == "churn":
    host, port, count, seconds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    start, running, failed = time.monotonic(), 0, 0
    for i in range(count):
        while running >= 50 or (running and time.monotonic() - start < i * seconds / count):
            _, status = os.wait(); running -= 1; failed += status != 0
        pid = os.fork()
        if pid == 0:
            try:
                c = socket.create_connection((host, port), timeout=10)
                c.sendall(b"x"); ok = c.recv(1) == b"x"; c.close()
                os._exit(0 if ok else 1)
            except Exception:
                os._exit(1)
        running += 1
    while running:
        _, status = os.wait(); running -= 1; failed += status != 0
    print(json.dumps({"processes": count, "failed": failed}))
else:
    host, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    c = socket.create_connection((host, port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"r" * 64
    c.sendall(request); c.recv(64)  # the connection is set up before anything is measured
    samples, start = [], time.monotonic()
    while time.monotonic() - start < seconds:
        t = time.perf_counter_ns()
        c.sendall(request)
        got = 0
        while got < len(request):
            got += len(c.recv(65536))
        samples.append((time.perf_counter_ns() - t) / 1000)
    c.close()
    samples.sort()
    print(json.dumps({"p50_us": samples[len(samples) // 2], "p99_us": samples[int(len(samples) * 0.99)],
                      "max_us": samples[-1], "exchanges": len(samples)}))
PY
# The short-lived processes have an echo server of their own: the measured one serves only the client.
ip netns exec "$remote" python3 "$work/load.py" echo 10.89.0.2 >"$work/echo-client.log" 2>&1 & pids+=($!)
client_port=$(wait_line "$work/echo-client.log" '^listening ' $! | cut -d' ' -f2)
ip netns exec "$remote" python3 "$work/load.py" echo 10.89.0.2 >"$work/echo-churn.log" 2>&1 & pids+=($!)
churn_port=$(wait_line "$work/echo-churn.log" '^listening ' $! | cut -d' ' -f2)
mkdir -m 700 "$work/root" "$work/root/devices"
ZORV_HOST_ROOT="$work/root" ip netns exec "$host" "$build/drivers/zorvnet/zorvnet" --transparent --name=benchown \
  >"$work/zorvnet.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -S "$work/root/devices/Ctrlbenchown" ] && break; sleep 0.05; done
ZORV_HOST_ROOT="$work/root" "$build/examples/zorv_passthrough" benchown >"$work/filter.log" 2>&1 & pids+=($!)
for _ in $(seq 200); do grep -q "filtering through" "$work/filter.log" 2>/dev/null && break; sleep 0.05; done

: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  for mode in quiet churn; do
    churn='{}'
    if [ $mode = churn ]; then
      ip netns exec "$host" python3 "$work/load.py" churn 10.89.0.2 "$churn_port" 500 "$seconds" >"$work/churn.json" 2>/dev/null &
      churner=$!
    fi
    r=$(ip netns exec "$host" python3 "$work/load.py" client 10.89.0.2 "$client_port" "$seconds" 2>/dev/null) || r='{"p99_us": 0}'
    if [ $mode = churn ]; then
      wait "$churner" || true
      churn=$(cat "$work/churn.json" 2>/dev/null || echo '{}')
      [ -n "$churn" ] || churn='{}'
    fi
    echo "{\"mode\": \"$mode\", \"result\": $r, \"churn\": $churn}" >>"$work/runs.jsonl"
  done
done

python3 - "$work/runs.jsonl" "$reps" "$seconds" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
reps, seconds = sys.argv[2], sys.argv[3]
def med(mode, key):
    return statistics.median(r["result"].get(key, 0) for r in runs if r["mode"] == mode)
failed = sum(r["churn"].get("failed", 500) for r in runs if r["mode"] == "churn")
print(f"One intercepted connection makes 64-byte request/response exchanges for {seconds} s through zorvnet "
      "--transparent and the pass-through filter, between two network namespaces joined by a veth pair (client "
      "and echo server in Python). In every other measurement 500 short-lived processes are started across the "
      "same seconds (at most 50 at a time), each connecting through the interception, exchanging a byte and "
      f"exiting, so that zorvnet looks up 500 new owners meanwhile. {reps} measurements of each, alternately; "
      "medians.")
print()
print("| | p50 us | p99 us | max us | exchanges |")
print("|---|---|---|---|---|")
for mode, label in (("quiet", "alone"), ("churn", "with 500 processes connecting and exiting")):
    print(f"| {label} | {med(mode, 'p50_us'):.0f} | {med(mode, 'p99_us'):.0f} | {med(mode, 'max_us'):.0f} | "
          f"{med(mode, 'exchanges'):.0f} |")
print()
# Each churn measurement against the quiet one just before it: the machine's own load drifts
# less between two neighbours than across the run.
quiet = [r["result"].get("p99_us", 0) for r in runs if r["mode"] == "quiet"]
churn = [r["result"].get("p99_us", 0) for r in runs if r["mode"] == "churn"]
ratio = statistics.median(c / q if q else float("inf") for q, c in zip(quiet, churn))
print(f"p99 with the processes / p99 alone, the median of each measurement's ratio to the quiet one before it: "
      f"{ratio:.2f} (target: within 1.5: {'met' if 0 < ratio <= 1.5 else 'NOT met'}). Short-lived processes "
      f"whose exchange failed: {failed}.")
print()
PY
