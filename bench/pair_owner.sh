#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): what looking up the owner of a forward
# pair's local client costs a new connection.
#
#   bench/pair_owner.sh BUILD REPS SECONDS     writes the section's Markdown to stdout (at least 7
#                                              repetitions, whatever REPS says)
#
# zorvnet looks up the owning process of a pair's client whose address is one of the host's own
# and holds the connection until it is known; a client from elsewhere is not looked up. Two
# network namespaces of its own (bench/netns.sh) joined by a veth pair: in the "host" one an echo
# server (`zorv_tcpload serve`), zorvnet with one pair to it on the veth address, and the
# pass-through filter; the same client (`zorv_tcpload connect`: a new connection, one byte there
# and back, a reset, again) runs in the host namespace (looked up) and in the "remote" one (not
# looked up), each once through the pair and once straight to the server, in turn within each
# repetition. What the pair adds to a connection from the remote side is the pair without the
# lookup; what it adds to the host's own is the pair with it.
set -euo pipefail
build=$1 reps=$2 seconds=$3
[ "$reps" -ge 7 ] || reps=7
here=$(cd "$(dirname "$0")" && pwd)

echo "## Owner lookup of a forward pair's local client"
echo
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "Not measured: it needs root and ip (network namespaces)."
  exit 0
fi

. "$here/netns.sh"
netns_begin
netns_cpus
host=zbpo$$-host remote=zbpo$$-remote
netns_add "$host" "$remote"
netns_link "$host" "$remote" 10.89.0.1/24 10.89.0.2/24

load=$build/bench/zorv_tcpload
ip netns exec "$host" taskset -c "$load_cpus" "$load" serve 10.89.0.1 >"$work/serve.log" 2>&1 & pids+=($!)
read -r _ _ echo_port _ <<<"$(wait_line "$work/serve.log" '^serving ' "${pids[-1]}")"
mkdir -m 700 "$work/root" "$work/root/devices"
ZORV_HOST_ROOT="$work/root" ip netns exec "$host" taskset -c "$relay_cpus" "$build/drivers/zorvnet/zorvnet" \
  --name=benchpair --print-addresses "tcp:10.89.0.1:0=10.89.0.1:$echo_port" \
  >"$work/zorvnet.out" 2>"$work/zorvnet.log" & zorvnet_pid=$!; pids+=($zorvnet_pid)
pair_port=$(wait_line "$work/zorvnet.out" '^tcp ' "$zorvnet_pid" | sed 's/.*://')
for _ in $(seq 200); do [ -S "$work/root/devices/Ctrlbenchpair" ] && break; sleep 0.05; done
ZORV_HOST_ROOT="$work/root" taskset -c "$relay_cpus" "$build/examples/zorv_passthrough" benchpair \
  >"$work/filter.log" 2>&1 & pids+=($!)
wait_line "$work/filter.log" 'filtering through' "${pids[-1]}" >/dev/null

declare -A namespace=([host]=$host [remote]=$remote)
# A lookup looks at the client's user's processes first: how many there are says much of its cost.
user_processes=$(ps -U "$(id -u)" --no-headers | wc -l) all_processes=$(ps -e --no-headers | wc -l)
ways=(host-direct host-pair remote-direct remote-pair)
: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  for k in "${!ways[@]}"; do
    way=${ways[$(( (k + rep) % ${#ways[@]} ))]}
    where=${way%-*}
    port=$echo_port
    [ "${way#*-}" = pair ] && port=$pair_port
    for conns in 1 8; do
      r=$(ip netns exec "${namespace[$where]}" taskset -c "$load_cpus" "$load" connect "10.89.0.1:$port" "$conns" \
        "$seconds") || true
      [ -n "$r" ] || r='{"failures": -1}'
      echo "{\"rep\": $rep, \"way\": \"$way\", \"connections\": $conns, \"result\": $r}" >>"$work/runs.jsonl"
    done
  done
done

python3 - "$work/runs.jsonl" "$reps" "$seconds" "$load_cpus" "$relay_cpus" "$user_processes" "$all_processes" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, statistics, sys
path, reps, seconds, load_cpus, relay_cpus, user_processes, all_processes, load = sys.argv[1:9]
runs = [json.loads(l) for l in open(path)]
rep_ids = sorted({r["rep"] for r in runs})

def value(rep, way, conns, key):
    for r in runs:
        x = r["result"]
        if r["rep"] == rep and r["way"] == way and r["connections"] == conns:
            v = x.get(key)
            return v if isinstance(v, (int, float)) and v > 0 and x.get("failures") == 0 else None
    return None

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def span(values):
    values = [v for v in values if v is not None]
    return f"{min(values):.2f}–{max(values):.2f}" if values else "n/a"

def fmt(v, layout):
    return "n/a" if v is None else format(v, layout)

def per_rep(f):
    out = []
    for rep in rep_ids:
        try:
            out.append(f(rep))
        except TypeError:
            pass
    return out

print(f"New connections through a forward pair (`zorv_tcpload connect`: connect, one byte there and back, a "
      f"reset) with the pass-through filter attached, from a client on the host itself, whose owner zorvnet "
      f"looks up before the connection goes on, and from a neighbouring namespace over a veth pair, which is "
      f"not looked up; each also straight to the server, to take the path's own cost out. {reps} repetitions, "
      f"{seconds} s per measurement, the ways in turn; clients and server on cores {load_cpus}, zorvnet and the "
      f"filter on {relay_cpus}; the client's user (root) ran {user_processes} of the machine's {all_processes} "
      f"processes, load average {load} at the end. Medians of the repetitions, and of each repetition's "
      f"differences (range).")
print()
print("| client | threads | straight: conn/s | p50 us | through the pair: conn/s | p50 us | "
      "added p50 us: median | range | pair / straight conn/s |")
print("|---|---:|---:|---:|---:|---:|---:|---|---:|")
added = {}
for where, label in (("host", "on the host (owner looked up)"), ("remote", "neighbour namespace (not looked up)")):
    for conns in (1, 8):
        d = per_rep(lambda r: value(r, f"{where}-pair", conns, "median_us") - value(r, f"{where}-direct", conns, "median_us"))
        q = per_rep(lambda r: value(r, f"{where}-pair", conns, "per_s") / value(r, f"{where}-direct", conns, "per_s"))
        added[(where, conns)] = (d, q)
        cells = [fmt(med(value(r, f"{where}-{p}", conns, k) for r in rep_ids), ".0f" if k == "per_s" else ".1f")
                 for p in ("direct", "pair") for k in ("per_s", "median_us")]
        print(f"| {label} | {conns} | " + " | ".join(cells) + f" | {fmt(med(d), '.1f')} | {span(d)} | {fmt(med(q), '.2f')} |")
print()
for conns in (1, 8):
    lookup = per_rep(lambda r: (value(r, "host-pair", conns, "median_us") - value(r, "host-direct", conns, "median_us"))
                     - (value(r, "remote-pair", conns, "median_us") - value(r, "remote-direct", conns, "median_us")))
    rate = per_rep(lambda r: (value(r, "host-pair", conns, "per_s") / value(r, "host-direct", conns, "per_s"))
                   / (value(r, "remote-pair", conns, "per_s") / value(r, "remote-direct", conns, "per_s")))
    print(f"- {conns} thread{'s' if conns > 1 else ''}: the lookup adds {fmt(med(lookup), '.1f')} us to the p50 of a "
          f"new connection (range {span(lookup)}); connections per second with it / without it, each against its "
          f"own straight path: {fmt(med(rate), '.2f')} (range {span(rate)}).")
failed = sorted({f"{r['way']} x{r['connections']}" for r in runs if r["result"].get("failures") != 0})
print()
print("Runs with failed connections (left out): " + (", ".join(failed) if failed else "none") + ".")
print()
PY
