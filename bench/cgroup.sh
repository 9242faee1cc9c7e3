#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): what interception by cgroup costs a program
# outside the chosen group, against no zorvnet at all, in the same run.
#
#   bench/cgroup.sh BUILD REPS SECONDS     writes the section's Markdown to stdout (at least 7
#                                          repetitions, whatever REPS says)
#
# Network namespaces of its own (bench/netns.sh: made and removed here, as root, however the
# script ends): the sink and echo of `zorv_tcpload serve` in a "remote" one; the same client
# (`zorv_tcpload`, outside the group) uploads and exchanges requests, with 1 and with 16
# connections, in three ways in turn within each repetition: from the "host" namespace with
# nothing running there, and with `zorvnet --transparent --cgroup=<a group of this run>` and the
# pass-through filter running there; and from a namespace "ct" made alike, whose only rule has a
# ct expression (which switches connection tracking on for it; no zorvnet), so that the host
# namespace never tracks a connection unless zorvnet makes it. Each is joined to the remote by
# a veth pair of its own.
# The client and the servers run on the same cores every time, zorvnet and the filter on
# others. zorvnet runs through nsenter so that it sees the cgroup tree, which `ip netns exec`
# hides behind a fresh /sys.
set -euo pipefail
build=$1 reps=$2 seconds=$3
[ "$reps" -ge 7 ] || reps=7
here=$(cd "$(dirname "$0")" && pwd)

echo "## Interception by cgroup: the programs outside"
echo
mount=$(awk '$0 ~ / - cgroup2 / {print $5; exit}' /proc/self/mountinfo)
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null || [ -z "$mount" ]; then
  echo "Not measured: it needs root, nft, ip and a cgroup v2 mount."
  exit 0
fi

. "$here/netns.sh"
netns_begin
netns_cpus
# The client on one half of the load's cores and the servers on the other, the same in every way:
# a single connection's figures move a lot with where its two ends happen to run.
IFS=, read -r -a cores <<<"$load_cpus"
half=$(( ${#cores[@]} / 2 > 0 ? ${#cores[@]} / 2 : 1 ))
client_cpus=$(IFS=,; echo "${cores[*]:0:$half}")
server_cpus=$(IFS=,; echo "${cores[*]:$half}")
[ -n "$server_cpus" ] || server_cpus=$client_cpus
host=zbcg$$-host tracking=zbcg$$-ct remote=zbcg$$-remote group="$mount/zorvbench-$$"
mkdir "$group"
netns_at_exit rmdir "$group"
netns_add "$host" "$tracking" "$remote"
netns_link "$host" "$remote" 10.89.0.1/24 10.89.0.2/24 vh vr0
netns_link "$tracking" "$remote" 10.89.1.1/24 10.89.1.2/24 vh vr1
ip netns exec "$tracking" nft -f - <<'NFT'
table inet zorvbench_ct {
	chain output {
		type route hook output priority mangle; policy accept;
		ct state invalid return
	}
}
NFT
declare -A client_ns=([none]=$host [cgroup]=$host [conntrack]=$tracking)
declare -A server=([none]=10.89.0.2 [cgroup]=10.89.0.2 [conntrack]=10.89.1.2)

load=$build/bench/zorv_tcpload
ip netns exec "$remote" taskset -c "$server_cpus" "$load" serve 0.0.0.0 >"$work/serve.log" 2>&1 & pids+=($!)
read -r _ sink echo_port _ <<<"$(wait_line "$work/serve.log" '^serving ' "${pids[-1]}")"

mkdir -m 700 "$work/root" "$work/root/devices"
running=()
start_zorvnet() {
  ZORV_HOST_ROOT="$work/root" nsenter --net="/run/netns/$host" taskset -c "$relay_cpus" \
    "$build/drivers/zorvnet/zorvnet" --transparent --name=benchcg "--cgroup=${group#"$mount"/}" \
    >>"$work/zorvnet.log" 2>&1 & running+=($!)
  for _ in $(seq 200); do [ -S "$work/root/devices/Ctrlbenchcg" ] && break; sleep 0.05; done
  : >"$work/filter.log"
  ZORV_HOST_ROOT="$work/root" taskset -c "$relay_cpus" "$build/examples/zorv_passthrough" benchcg \
    >"$work/filter.log" 2>&1 & running+=($!)
  wait_line "$work/filter.log" 'filtering through' "${running[-1]}" >/dev/null
}
stop_zorvnet() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  running=()
}
netns_at_exit stop_zorvnet
busy() {  # CPU time of zorvnet and the filter so far, in clock ticks
  local p sum=0
  for p in "${running[@]}"; do sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}'))); done
  echo "$sum"
}
tracked() { ip netns exec "$1" sh -c 'cat /proc/sys/net/netfilter/nf_conntrack_count 2>/dev/null || echo 0'; }

measure() {  # mode, kind, connections -> one JSON line
  local r
  if [ "$2" = bulk ]; then
    r=$(ip netns exec "${client_ns[$1]}" taskset -c "$client_cpus" "$load" bulk "${server[$1]}:$sink" "$3" "$seconds") || true
  else
    r=$(ip netns exec "${client_ns[$1]}" taskset -c "$client_cpus" "$load" rr "${server[$1]}:$echo_port" "$3" "$seconds" 64) ||
      true
  fi
  [ -n "$r" ] || r='{"failures": -1}'
  echo "{\"rep\": $rep, \"mode\": \"$1\", \"kind\": \"$2\", \"connections\": $3, \"result\": $r}"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
modes=(none conntrack cgroup)
tracked_with_zorvnet=0 busy_with_zorvnet=0
: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  # Each repetition starts with another way, so that none always runs first.
  for k in "${!modes[@]}"; do
    mode=${modes[$(( (k + rep) % ${#modes[@]} ))]}
    [ "$mode" = cgroup ] && start_zorvnet
    [ "$mode" = cgroup ] && ticks=$(busy)
    for what in "bulk 1" "bulk 16" "rr 1" "rr 16"; do measure "$mode" $what >>"$work/runs.jsonl"; done
    if [ "$mode" = cgroup ]; then
      ticks=$(( $(busy) - ticks ))
      [ "$ticks" -gt "$busy_with_zorvnet" ] && busy_with_zorvnet=$ticks
      n=$(tracked "$host")
      [ "$n" -gt "$tracked_with_zorvnet" ] && tracked_with_zorvnet=$n
      stop_zorvnet
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
tracked_alone=$(tracked "$tracking")

python3 - "$work/runs.jsonl" "$reps" "$seconds" "$client_cpus/$server_cpus" "$relay_cpus" "$tracked_with_zorvnet" \
  "$tracked_alone" "$load_before" "$load_after" "$(nproc)" "$busy_with_zorvnet" "$(getconf CLK_TCK)" <<'PY'
import json, statistics, sys
path, reps, seconds, load_cpus, relay_cpus, tracked, tracked_alone, load_before, load_after, cores, busy, tck = \
    sys.argv[1:13]
runs = [json.loads(l) for l in open(path)]
rep_ids = sorted({r["rep"] for r in runs})
figures = [("bulk", 1, "mb_per_s", "bulk MB/s, 1 connection"), ("bulk", 16, "mb_per_s", "bulk MB/s, 16 connections"),
           ("rr", 1, "median_us", "p50 us, 64-byte request/response, 1 connection"),
           ("rr", 16, "median_us", "p50 us, 64-byte request/response, 16 connections")]

def value(rep, mode, kind, conns, key):
    for r in runs:
        x = r["result"]
        if r["rep"] == rep and r["mode"] == mode and r["kind"] == kind and r["connections"] == conns:
            v = x.get(key)
            return v if isinstance(v, (int, float)) and v > 0 and x.get("failures") == 0 else None
    return None

def ratios(mode, kind, conns, key):
    out = []
    for rep in rep_ids:
        a, b = value(rep, mode, kind, conns, key), value(rep, "none", kind, conns, key)
        if a is not None and b:
            out.append(a / b)
    return out

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def span(values):
    return f"{min(values):.3f}–{max(values):.3f}" if values else "n/a"

def fmt(v, layout):
    return "n/a" if v is None else format(v, layout)

print(f"The client (`zorv_tcpload`) runs outside the chosen cgroup and uploads to and exchanges 64-byte "
      f"requests with a server in another network namespace over a veth pair, in three ways in turn within each "
      f"repetition (the first way rotating): nothing running in its namespace; `zorvnet --transparent "
      f"--cgroup=GROUP` with the pass-through filter running there (GROUP holds no process); and, from a "
      f"namespace made alike, connection tracking alone (its one nft rule has a `ct` expression; no zorvnet). "
      f"{reps} repetitions, {seconds} s per measurement; the client on cores {load_cpus.split('/')[0]}, the "
      f"servers on {load_cpus.split('/')[1]}, zorvnet and the filter on {relay_cpus}, in every way. Each ratio is taken within one repetition "
      f"against nothing running; the table gives the median and the range (lowest–highest) of the "
      f"repetitions' ratios. The machine is shared ({cores} cores; load average {load_before} before, "
      f"{load_after} after).")
print()
print("| figure | nothing | conntrack alone | zorvnet --cgroup | zorvnet / nothing: median | range | "
      "conntrack / nothing: median | range |")
print("|---|---:|---:|---:|---:|---|---:|---|")
verdicts = []
for kind, conns, key, text in figures:
    cells = [fmt(med(value(r, m, kind, conns, key) for r in rep_ids), ".0f" if kind == "bulk" else ".1f")
             for m in ("none", "conntrack", "cgroup")]
    z, c = ratios("cgroup", kind, conns, key), ratios("conntrack", kind, conns, key)
    print(f"| {text} | " + " | ".join(cells) + f" | {fmt(med(z), '.3f')} | {span(z)} | {fmt(med(c), '.3f')} | {span(c)} |")
    m = med(z)
    ok = m is not None and (m >= 0.95 if kind == "bulk" else m <= 1.05)
    verdicts.append((text, m, ok))
print()
failed = sorted({f"{r['mode']} {r['kind']} x{r['connections']}" for r in runs if r["result"].get("failures") != 0})
print(f"Connections tracked in the client's namespace at the end of each zorvnet run, at most: {tracked} (in "
      f"the namespace with the `ct` rule at the end: {tracked_alone}); CPU time zorvnet and the filter took "
      f"during one run's measurements, at most: {int(busy) / int(tck):.2f} s. "
      "Runs with failed connections or exchanges (left out): " + (", ".join(failed) if failed else "none") + ".")
print()
print("Target: within 5 % of nothing running (bulk ratio at least 0.95, p50 ratio at most 1.05), by the median "
      "ratio: " + "; ".join(f"{t}: {'met' if ok else '**missed**'} ({fmt(m, '.3f')})" for t, m, ok in verdicts) + ".")
print()
PY
