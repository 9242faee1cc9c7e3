# The network namespaces of the benchmarks that carry real traffic between namespaces
# (transparent.sh, owner_churn.sh, cgroup.sh, pair_owner.sh): sourced, not run. As root.
#
#   netns_begin               a private work folder ($work, 0700) and the teardown, which runs
#                             however the script ends (its end, an error, SIGINT/TERM/HUP)
#   netns_add NAME...         namespaces with loopback up, removed at the end
#   netns_link A B ADDR_A ADDR_B [DEV_A [DEV_B]]
#                             a veth pair from namespace A (device DEV_A, default vh) to B
#                             (DEV_B, default vr) with the addresses given (CIDR) and both up
#   netns_at_exit COMMAND...  one more step of the teardown, run after the processes have gone
#   pids+=($!)                a background process, killed and waited for at the end
#   wait_line FILE PATTERN PID    the first line of FILE matching PATTERN (extended regular
#                             expression), once there is one; fails when PID ends first
#   netns_cpus                sets relay_cpus and load_cpus: two disjoint lists of cores among
#                             those this script may use (four each, or half each on a smaller
#                             machine), so that what is measured and what carries it never
#                             share a core and every run uses the same ones
pids=()
netns_names=()
netns_exit_steps=()

netns_teardown() {
  local pid name step
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for step in "${netns_exit_steps[@]}"; do eval "$step" || true; done
  for name in "${netns_names[@]}"; do ip netns del "$name" 2>/dev/null || true; done
  [ -n "${work:-}" ] && rm -rf "$work"
}

netns_begin() {
  work=$(mktemp -d)
  chmod 700 "$work"
  trap netns_teardown EXIT
  trap 'exit 1' INT TERM HUP
}

netns_add() {
  local name
  for name in "$@"; do
    ip netns add "$name"
    netns_names+=("$name")
    ip -n "$name" link set lo up
  done
}

netns_link() {
  local a=$1 b=$2 address_a=$3 address_b=$4 dev_a=${5:-vh} dev_b=${6:-vr}
  ip -n "$a" link add "$dev_a" type veth peer name "$dev_b" netns "$b"
  ip -n "$a" addr add "$address_a" dev "$dev_a"
  ip -n "$b" addr add "$address_b" dev "$dev_b"
  ip -n "$a" link set "$dev_a" up
  ip -n "$b" link set "$dev_b" up
}

netns_at_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  netns_exit_steps+=("$quoted")
}

wait_line() {
  for _ in $(seq 400); do
    if grep -q -E "$2" "$1" 2>/dev/null; then grep -m1 -E "$2" "$1"; return 0; fi
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  echo "no line matching '$2' from pid $3:" >&2
  cat "$1" >&2 || true
  return 1
}

netns_cpus() {
  local cpus share
  read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  share=$(( ${#cpus[@]} >= 8 ? 4 : (${#cpus[@]} / 2 > 0 ? ${#cpus[@]} / 2 : 1) ))
  relay_cpus=$(IFS=,; echo "${cpus[*]: -$share}")
  if [ ${#cpus[@]} -ge $((2 * share)) ]; then
    load_cpus=$(IFS=,; echo "${cpus[*]: -$((2 * share)):$share}")
  else
    load_cpus=$relay_cpus
  fi
}
