#!/usr/bin/env bash
# A section of BENCHMARKS.md (scripts/bench runs it): transparent interception by zorvnet set
# against no interception, a minimal NFQUEUE program that accepts every packet, and haproxy
# relaying the same TPROXY traffic; transparent mode against forward mode per byte; and the
# owning-process lookup with 2000 processes running.
#
#   bench/transparent.sh BUILD REPS SECONDS     writes the section's Markdown to stdout
#
# Everything runs in network namespaces of its own (bench/netns.sh: made and removed here, as
# root, however the script ends): a "remote" one with the load servers, and one client
# namespace per way of carrying the traffic, each joined to the remote by a veth pair. The
# client in each uploads to and exchanges requests with the remote's address, and is
# intercepted as its namespace says. Every relay is pinned to the same cores, the load to others.
set -euo pipefail
build=$1 reps=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)

echo "## Transparent interception"
echo
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
  echo "Not measured: it needs root, nft and ip (network namespaces and their rules)."
  exit 0
fi

. "$here/netns.sh"
netns_begin
tag=zbc$$
ways=(direct zorvnet nfqueue haproxy)

# The relays on the last cores this script may use (zorvnet's two threads and the filter's
# busy-poll: fewer cores than polling threads would measure the scheduler), the load generator
# and the servers on the ones before them.
netns_cpus

# A command in one of the namespaces. Not for a process started in the background, whose $!
# would be the function's subshell: those start with ip netns exec, which becomes the program.
ns() { local n=$1; shift; ip netns exec "$tag-$n" "$@"; }
netns_add "$tag-remote"
declare -A remote_address
i=0
for way in "${ways[@]}"; do
  i=$((i + 1))
  netns_add "$tag-$way"
  netns_link "$tag-$way" "$tag-remote" "10.88.$i.1/24" "10.88.$i.2/24" vh "vr$i"
  remote_address[$way]=10.88.$i.2
done

load=$build/bench/zorv_tcpload
ip netns exec "$tag-remote" taskset -c "$load_cpus" "$load" serve 0.0.0.0 >"$work/serve.log" 2>&1 & pids+=($!)
read -r _ sink echo_port _ <<<"$(wait_line "$work/serve.log" '^serving ' "${pids[-1]}")"

# zorvnet --transparent and the pass-through filter, with one forward pair to the sink for
# transparent against forward mode.
mkdir -m 700 "$work/root" "$work/root/devices"
ZORV_HOST_ROOT="$work/root" ip netns exec "$tag-zorvnet" taskset -c "$relay_cpus" "$build/drivers/zorvnet/zorvnet" --transparent \
  --name="$tag" --print-addresses "tcp:10.88.2.1:0=${remote_address[zorvnet]}:$sink" \
  >"$work/zorvnet.out" 2>"$work/zorvnet.log" & zorvnet_pid=$!; pids+=($zorvnet_pid)
forward_port=$(wait_line "$work/zorvnet.out" '^tcp ' "$zorvnet_pid" | sed 's/.*://')
for _ in $(seq 200); do [ -S "$work/root/devices/Ctrl$tag" ] && break; sleep 0.05; done
ZORV_HOST_ROOT="$work/root" taskset -c "$relay_cpus" "$build/examples/zorv_passthrough" "$tag" >"$work/filter.log" 2>&1 &
filter_pid=$!; pids+=($filter_pid)
wait_line "$work/filter.log" 'filtering through' "$filter_pid" >/dev/null

# NFQUEUE: every TCP packet to and from the remote goes through queue 0 and the program. This
# kernel may lack nft's queue statement; iptables' NFQUEUE target (on nft's compatibility
# layer) queues the same packets.
nfq_pid="" nfq_rules=""
if [ -x "$build/bench/zorv_nfq_accept" ]; then
  ip netns exec "$tag-nfqueue" taskset -c "$relay_cpus" "$build/bench/zorv_nfq_accept" 0 >"$work/nfq.log" 2>&1 & nfq_pid=$!; pids+=($nfq_pid)
  wait_line "$work/nfq.log" '^queueing ' "$nfq_pid" >/dev/null
  a=${remote_address[nfqueue]}
  if ns nfqueue nft -f - 2>/dev/null <<NFT
table inet bench {
  chain output { type filter hook output priority filter; policy accept; ip daddr $a meta l4proto tcp queue num 0; }
  chain input { type filter hook input priority filter; policy accept; ip saddr $a meta l4proto tcp queue num 0; }
}
NFT
  then nfq_rules="queued by nft's \`queue num 0\`"
  elif command -v iptables >/dev/null && ns nfqueue iptables -A OUTPUT -d "$a" -p tcp -j NFQUEUE --queue-num 0 &&
       ns nfqueue iptables -A INPUT -s "$a" -p tcp -j NFQUEUE --queue-num 0; then
    nfq_rules="queued by iptables' \`-j NFQUEUE --queue-num 0\`, as this kernel's nft has no \`queue\` statement"
  else
    kill "$nfq_pid"; nfq_pid=""
  fi
fi

# haproxy: the client's packets to the remote are marked, routed to loopback and handed by
# TPROXY to haproxy's transparent listener, which connects to the original destination from
# the namespace's own address. haproxy runs as its own user, whose connections are not marked.
haproxy_pid=""
if command -v haproxy >/dev/null && id haproxy >/dev/null 2>&1; then
  cat >"$work/haproxy.cfg" <<CFG
global
    user haproxy
    group haproxy
defaults
    mode tcp
    timeout connect 5s
    timeout client 120s
    timeout server 120s
frontend intercepted
    bind fd@3 transparent
    default_backend original
backend original
    server destination 0.0.0.0:0
CFG
  # The listener binds port 0 and says which port it got; haproxy takes it as descriptor 3.
  ip netns exec "$tag-haproxy" taskset -c "$relay_cpus" python3 -c '
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_IP, 19, 1)  # IP_TRANSPARENT
s.bind(("0.0.0.0", 0))
s.listen(4096)
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
print("listening", s.getsockname()[1], flush=True)
os.execvp("haproxy", ["haproxy", "-db", "-f", sys.argv[1]])
' "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 & haproxy_pid=$!; pids+=($haproxy_pid)
  haproxy_port=$(wait_line "$work/haproxy.log" '^listening ' "$haproxy_pid" | cut -d' ' -f2)
  ns haproxy nft -f - <<NFT
table inet bench {
  chain output {
    type route hook output priority mangle; policy accept;
    meta skuid haproxy return
    ip daddr ${remote_address[haproxy]} meta l4proto tcp meta mark set 1
  }
  chain prerouting {
    type filter hook prerouting priority mangle; policy accept;
    iifname "lo" meta mark 1 meta l4proto tcp tproxy ip to :$haproxy_port accept
  }
}
NFT
  ns haproxy ip rule add fwmark 1 lookup 100
  ns haproxy ip route add local default dev lo table 100
  # Ready once it has given up root for its own user.
  for _ in $(seq 100); do [ "$(awk '/^Uid/ {print $2}' "/proc/$haproxy_pid/status" 2>/dev/null)" = "$(id -u haproxy)" ] && break; sleep 0.05; done
  if ! kill -0 "$haproxy_pid" 2>/dev/null; then
    echo "haproxy did not start:" >&2; cat "$work/haproxy.log" >&2; haproxy_pid=""
  fi
fi

declare -A relay_pids=([direct]="" [zorvnet]="$zorvnet_pid $filter_pid" [nfqueue]="$nfq_pid" [haproxy]="$haproxy_pid")
active=(direct zorvnet)
[ -n "$nfq_pid" ] && active+=(nfqueue)
[ -n "$haproxy_pid" ] && active+=(haproxy)

run() {  # way, kind, connections -> one JSON line with the result and the relay's thread ticks
  local way=$1 kind=$2 conns=$3 before after r
  before=$("$here/thread-ticks" ${relay_pids[$way]})
  if [ "$kind" = bulk ]; then
    r=$(ns "$way" taskset -c "$load_cpus" "$load" bulk "${remote_address[$way]}:$sink" "$conns" "$seconds") || true
  elif [ "$kind" = forward ]; then
    r=$(ns "$way" taskset -c "$load_cpus" "$load" bulk "10.88.2.1:$forward_port" "$conns" "$seconds") || true
  else
    r=$(ns "$way" taskset -c "$load_cpus" "$load" rr "${remote_address[$way]}:$echo_port" "$conns" "$seconds" 64) || true
  fi
  after=$("$here/thread-ticks" ${relay_pids[$way]})
  [ -n "$r" ] || r='{"failures": -1}'
  echo "{\"way\": \"$way\", \"kind\": \"$kind\", \"connections\": $conns, \"result\": $r, \"before\": $before, \"after\": $after}"
}

: >"$work/runs.jsonl"
for rep in $(seq "$reps"); do
  # Each repetition starts with another way, so that none always runs first.
  for k in "${!active[@]}"; do
    way=${active[$(( (k + rep) % ${#active[@]} ))]}
    for measure in "bulk 1" "bulk 16" "rr 1"; do
      echo "{\"rep\": $rep, \"run\": $(run "$way" $measure)}" >>"$work/runs.jsonl"
    done
    if [ "$way" = zorvnet ]; then echo "{\"rep\": $rep, \"run\": $(run zorvnet forward 1)}" >>"$work/runs.jsonl"; fi
  done
done
owner=$("$build/bench/zorv_bench_owner" --benchmark_format=json 2>/dev/null || echo '{}')

python3 - "$work/runs.jsonl" "$reps" "$seconds" "$owner" "$relay_cpus" "$load_cpus" "$nfq_rules" <<'PY'
import json, statistics, sys
path, reps, seconds, owner, relay_cpus, load_cpus, nfq_rules = sys.argv[1:8]
runs = [json.loads(l) for l in open(path)]
rep_ids = sorted({r["rep"] for r in runs})

def result(rep, way, kind, conns):
    for r in runs:
        x = r["run"]
        if r["rep"] == rep and x["way"] == way and x["kind"] == kind and x["connections"] == conns:
            return x
    return None

def figure(x, key):
    v = x["result"].get(key) if x else None
    return v if isinstance(v, (int, float)) and v > 0 and not x["result"].get("failures") else None

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def ratio(a, b):
    return a / b if a is not None and b else None

def fmt(v, layout):
    return "n/a" if v is None else format(v, layout)

ways = [w for w in ("direct", "zorvnet", "nfqueue", "haproxy") if any(r["run"]["way"] == w for r in runs)]
label = {"direct": "no interception", "zorvnet": "zorvnet --transparent + pass-through filter",
         "nfqueue": "NFQUEUE accept-all (`zorv_nfq_accept`)", "haproxy": "haproxy, TPROXY, `transparent` listener"}
figures = [("bulk", 1, "mb_per_s", "bulk MB/s, 1 connection"), ("bulk", 16, "mb_per_s", "bulk MB/s, 16 connections"),
           ("rr", 1, "median_us", "p50 us, 64-byte request/response")]

print(f"Each way of carrying the traffic has a client namespace of its own, joined by a veth pair to one "
      f"\"remote\" namespace that runs the sink and the echo (`zorv_tcpload serve`); the clients "
      f"(`zorv_tcpload`) connect straight to the remote's address. No interception; zorvnet `--transparent` "
      f"with the pass-through filter (`zorv_passthrough`); `bench/nfq_accept.c`, which takes every TCP packet "
      f"of the connections both ways through NFQUEUE with its payload (GSO packets whole) and accepts it "
      f"({nfq_rules or 'not run here: libnetfilter-queue-dev or the queue rules are missing'}); and haproxy 2.6 (Debian's) in TCP mode, the client's packets "
      f"marked, routed to loopback and handed by TPROXY to its `transparent` listener, which connects to the "
      f"original destination (`server 0.0.0.0:0`) from the namespace's own address. Every relay (zorvnet and "
      f"the filter, the NFQUEUE program, haproxy with its default of a thread per core given) ran on the same "
      f"cores ({relay_cpus}), the clients and servers on others ({load_cpus}); {seconds} s per measurement, "
      f"{reps} repetitions, the ways in turn; every ratio is taken within one repetition and the median shown.")
print()
print("| figure | " + " | ".join(label[w] for w in ways) + " | zorvnet / NFQUEUE | zorvnet / haproxy |")
print("|---|" + "---:|" * (len(ways) + 2))
summary = {}
for kind, conns, key, text in figures:
    cells = [fmt(med(figure(result(r, w, kind, conns), key) for r in rep_ids), ".0f" if kind == "bulk" else ".1f") for w in ways]
    rs = {o: med(ratio(figure(result(r, "zorvnet", kind, conns), key), figure(result(r, o, kind, conns), key)) for r in rep_ids)
          for o in ("nfqueue", "haproxy")}
    summary[(kind, conns)] = rs
    print(f"| {text} | " + " | ".join(cells) + f" | {fmt(rs['nfqueue'], '.2f')} x | {fmt(rs['haproxy'], '.2f')} x |")
print()
added = med(ratio(*[(figure(result(r, w, 'rr', 1), 'median_us') or 0) - (figure(result(r, 'direct', 'rr', 1), 'median_us') or 0)
                    for w in ("zorvnet", "nfqueue")]) for r in rep_ids)
print(f"Added p50 over no interception, zorvnet's against NFQUEUE's: {fmt(added, '.2f')} x.")
print()

def shares(x, what="cpu"):
    """Each thread's share of one core during the run x (what="cpu"), or of the run spent
    waiting for a core (what="wait"), by process and name."""
    secs = x["result"].get("seconds") if x else None
    if not secs:
        return {}
    out = {}
    for key, after in x["after"].items():
        pid, tid, name = key.split("/", 2)
        before = x["before"].get(key, after)
        if after.get(what) is not None and before.get(what) is not None:
            out[(pid, tid, name)] = (after[what] - before[what]) / secs
    return out

print("Each thread's share of one core during the same runs (time on a core over the run's length, from "
      "`/proc/PID/task/*/schedstat`, median over the repetitions; busy-polling counts as busy; and how much of the "
      "run the busiest thread spent runnable but waiting for a core; the kernel's work for the packets, "
      "NFQUEUE's included, runs in the softirqs of whichever core and is in none of them). zorvnet: its loop "
      "thread (`zorvnet`) and link thread (`zorvnet-link`); the filter: its busiest thread (the library's "
      "reader) and the rest; haproxy: its busiest thread and all together.")
print()
print("| way | figure | threads |")
print("|---|---|---|")
bound = {}
for w in ways[1:]:
    for kind, conns, key, text in figures:
        per = {}
        for r in rep_ids:
            s = shares(result(r, w, kind, conns))
            if not s:
                continue
            waits = shares(result(r, w, kind, conns), "wait")
            busiest = max(s, key=s.get)
            per.setdefault("busiest waited", []).append(waits.get(busiest))
            if w == "zorvnet":
                zpid = min(p for p, t, n in s if n.startswith("zorvnet"))
                zorv = {n: v for (p, t, n), v in s.items() if p == zpid}
                filt = sorted((v for (p, t, n), v in s.items() if p != zpid), reverse=True)
                row = {"zorvnet's loop thread": zorv.get("zorvnet"), "zorvnet's link thread": zorv.get("zorvnet-link"),
                       "the library's reader": filt[0] if filt else None, "the filter's other threads": sum(filt[1:])}
            else:
                vals = sorted(s.values(), reverse=True)
                row = {"its busiest thread": vals[0], "all its threads": sum(vals)} if w == "haproxy" else {"its thread": vals[0]}
            for k, v in row.items():
                per.setdefault(k, []).append(v)
        cells = {k: med(v) for k, v in per.items()}
        waited = cells.pop("busiest waited", None)
        if cells:
            top = max(cells, key=lambda k: -1 if k == "all its threads" else (cells[k] or 0))
            bound[(w, kind, conns)] = (top, cells[top], waited)
            cells["the busiest waiting for a core"] = waited
        print(f"| {w} | {text} | " + ", ".join(f"{k} {fmt(v, '.0%')}" for k, v in cells.items()) + " |")
print()

fw = med(ratio(figure(result(r, "zorvnet", "bulk", 1), "mb_per_s"), figure(result(r, "zorvnet", "forward", 1), "mb_per_s"))
         for r in rep_ids)
fw_mb = med(figure(result(r, "zorvnet", "forward", 1), "mb_per_s") for r in rep_ids)
print(f"Transparent against forward mode, one connection, the same zorvnet and filter: forward pair "
      f"{fmt(fw_mb, '.0f')} MB/s; transparent / forward {fmt(fw, '.2f')} (target: transparent costs no more "
      f"per byte, at least 0.95: {'met' if fw is not None and fw >= 0.95 else 'NOT met'}).")
print()
failed = sorted({f"{r['run']['way']} {r['run']['kind']} x{r['run']['connections']}" for r in runs
                 if r["run"]["result"].get("failures", -1) != 0})
print("Runs with failed connections or exchanges (left out): " + (", ".join(failed) if failed else "none") + ".")
print()

def target(text, value, ok):
    print(f"- {text}: {'**not measured**' if value is None else ('**met**' if ok else '**missed**')} ({fmt(value, '.2f')} x).")
b16 = summary[("bulk", 16)]
target("Transparent bulk with 16 connections at least 1 x the NFQUEUE accept-all program", b16["nfqueue"],
       b16["nfqueue"] is not None and b16["nfqueue"] >= 1)
target("Transparent bulk with 16 connections at least 0.5 x haproxy", b16["haproxy"],
       b16["haproxy"] is not None and b16["haproxy"] >= 0.5)
p = summary[("rr", 1)]["nfqueue"]
target("Transparent p50 at most NFQUEUE's", p, p is not None and p <= 1)
print()
short = {("bulk", 1): "bulk, 1 connection", ("bulk", 16): "bulk, 16 connections", ("rr", 1): "p50"}
def bound_text(w, kind, conns):
    name, value, waited = bound[(w, kind, conns)]
    head = f"{w}, {short[(kind, conns)]}: "
    if value is not None and value >= 0.9:
        return head + f"bounded by {name} ({value:.0%} of a core)"
    if value is not None and waited is not None and waited >= 0.2 and value + waited >= 0.9:
        return head + f"cores taken by other load ({name} ran {value:.0%} and waited for a core {waited:.0%})"
    waits = f", waiting for a core {waited:.0%} more" if waited is not None and waited >= 0.1 else ""
    return head + f"no thread saturated (busiest: {name}, {fmt(value, '.0%')}{waits})"
print("What bounds each, from the thread shares above (a thread at 90 % of a core or more is the bound; "
      "where the busiest ran or waited for a core nearly all the time, the machine's other load on the "
      "relays' cores; otherwise the figure waits on wake-ups and hand-offs, or on the kernel's share): "
      + "; ".join(bound_text(w, k, c) for w in ways[1:] for k, c, _, _ in figures if (w, k, c) in bound) + ".")
print()
try:
    b = json.loads(owner)["benchmarks"][0]
    print(f"Owning-process lookup (socket diagnostics, then the /proc index) for a connection of a process started "
          f"just before it, with {int(b['processes'])} other processes running: median {b['median_us']:.0f} us, "
          f"mean {b['real_time']:.0f} us over {b['iterations']} connections, wrong owner {int(b['wrong_owner'])} "
          f"times; building the index over every process once took {b['first_build_ms']:.0f} ms. "
          f"Target: median below 1000 us: {'met' if b['median_us'] < 1000 else 'NOT met'}.")
except Exception:
    print("Owning-process lookup: the benchmark did not run.")
PY
