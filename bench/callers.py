#!/usr/bin/env python3
"""The pass-through filter written in C++, in C and in Python, on the same traffic in the same
repetition: each filter runs in its own process on its own zorvnet, and every repetition
measures all of them one after another with zorv_tcpload. Prints a Markdown section.

    callers.py BUILD_DIR REPETITIONS SECONDS

BUILD_DIR is a Release tree with the benchmarks, the drivers and the examples. The host root is
$ZORV_HOST_ROOT (scripts/bench makes a fresh one)."""

import json
import math
import os
import signal
import statistics
import subprocess
import sys
import time

def number(value):
    """`value` when it is a measured figure (a finite number), else None."""
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) else None


def positive(value):
    """A rate or a latency: only above zero is it a measurement."""
    value = number(value)
    return value if value is not None and value > 0 else None


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio_of(a, b):
    return a / b if a is not None and b else None


def fmt(value, layout):
    return "n/a" if value is None else format(value, layout)


TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

PY_FILTER = """
import signal, sys, threading, zorvapi
class PassThrough(zorvapi.Handler):
    def on_tcp_send(self, id, data):
        return data
    def on_tcp_receive(self, id, data):
        return data
handler = PassThrough() if sys.argv[2] == "python" else zorvapi.Handler()
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
with zorvapi.attach(sys.argv[1], handler):
    print("filtering through", sys.argv[1], flush=True)
    stop.wait()
"""

# (name in the table, how its filter process starts)
FILTERS = [
    ("C++ (`zorv_passthrough`)", lambda b, d: [f"{b}/examples/zorv_passthrough", d]),
    ("C (`zorv_passthrough_c`)", lambda b, d: [f"{b}/examples/zorv_passthrough_c", d]),
    ("Python, data methods overridden", lambda b, d: [PYTHON, "-c", PY_FILTER, d, "python"]),
    ("Python, no method overridden", lambda b, d: [PYTHON, "-c", PY_FILTER, d, "default"]),
]


class Setup:
    def __init__(self, build):
        self.build = build
        self.processes = []

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw)
        self.processes.append(p)
        return p

    def start(self):
        """Servers and one zorvnet and filter per kind, every listener on a port the kernel
        chose and its program reported."""
        env = dict(os.environ, PYTHONPATH=os.path.join(TOP, "python"),
                   ZORVAPI_LIBRARY=os.path.join(self.build, "libzorvapi.so"))
        server = self.spawn([f"{self.build}/bench/zorv_tcpload", "serve"])
        words = server.stdout.readline().split()  # "serving SINK ECHO IDLE"
        if len(words) != 4 or words[0] != "serving":
            raise RuntimeError("the load servers did not start")
        self.sink, self.echo = int(words[1]), int(words[2])
        self.ports, self.pids = [], []
        for i, (_, command) in enumerate(FILTERS):
            name = f"callers{i}"
            # --print-addresses writes one line per pair ("tcp 127.0.0.1:40123"), in order,
            # before the device is served.
            driver = self.spawn([f"{self.build}/drivers/zorvnet/zorvnet", f"--name={name}", "--print-addresses",
                                 f"tcp:127.0.0.1:0=127.0.0.1:{self.sink}",
                                 f"tcp:127.0.0.1:0=127.0.0.1:{self.echo}"])
            ports = [int(driver.stdout.readline().rsplit(":", 1)[-1] or 0) for _ in range(2)]
            device = os.path.join(os.environ["ZORV_HOST_ROOT"], "devices", "Ctrl" + name)
            deadline = time.monotonic() + 10
            while not os.path.exists(device) and driver.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            filt = self.spawn(command(self.build, name), env=env)
            if 0 in ports or not os.path.exists(device) or "filtering through" not in filt.stdout.readline():
                raise RuntimeError(f"zorvnet or the filter of {name} did not start")
            self.ports.append(tuple(ports))
            self.pids.append((driver.pid, filt.pid))

    def ticks(self, i):
        """CPU time of every thread of filter i's zorvnet and filter process (bench/thread-ticks)."""
        r = subprocess.run([os.path.join(TOP, "bench", "thread-ticks"), *map(str, self.pids[i])],
                           capture_output=True, text=True)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {}

    def busiest(self, i, before, seconds):
        """The busiest thread of filter i's zorvnet and filter since `before`: (share of a core,
        which thread), or None."""
        seconds = positive(seconds)
        if not seconds:
            return None
        after = self.ticks(i)
        shares = []
        for key, figures in after.items():
            pid, _, name = key.split("/", 2)
            who = ({"zorvnet": "zorvnet's loop thread", "zorvnet-link": "zorvnet's link thread"}.get(name, f"zorvnet {name}")
                   if int(pid) == self.pids[i][0] else "a filter thread")
            shares.append(((figures["cpu"] - before.get(key, figures)["cpu"]) / seconds, who))
        return max(shares) if shares else None

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes = []

    def load(self, *args):
        r = subprocess.run([f"{self.build}/bench/zorv_tcpload", *map(str, args)], capture_output=True, text=True)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {}


def link_echo(build, reps):
    """BM_LinkEcho (C++ handler) and BM_LinkEchoC (C callbacks), repetitions interleaved: per
    size, the median MB/s of each, their ratio, and the C++ figure's spread around its median."""
    r = subprocess.run([f"{build}/bench/zorv_bench_link", "--benchmark_filter=^BM_LinkEcho(C|/size:[0-9]+/driver_polls:0/rings:0)/",
                        f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
                        "--benchmark_min_time=0.3", "--benchmark_format=json"], capture_output=True, text=True)
    runs = {}
    try:
        rows = json.loads(r.stdout)["benchmarks"]
    except (ValueError, KeyError):
        rows = []
    for b in rows:
        # A repetition that errored measured nothing.
        rate = positive(b.get("bytes_per_second"))
        if b.get("run_type") != "iteration" or b.get("error_occurred") or rate is None:
            continue
        kind = "c" if b["run_name"].startswith("BM_LinkEchoC/") else "cxx"
        size = int(b["run_name"].split("size:")[1].split("/")[0])
        runs.setdefault(size, {"c": [], "cxx": []})[kind].append(rate / 1e6)
    rows = []
    for size in sorted(runs):
        c, cxx = runs[size]["c"], runs[size]["cxx"]
        mc, mcxx = median_of(c), median_of(cxx)
        low = ratio_of(min(cxx), mcxx) - 1 if cxx else None
        high = ratio_of(max(cxx), mcxx) - 1 if cxx else None
        rows.append((size, mcxx, mc, ratio_of(mc, mcxx), low, high))
    return rows


def main():
    build, reps, seconds = sys.argv[1], int(sys.argv[2]), max(1, int(float(sys.argv[3])))  # whole seconds
    link_rows = link_echo(build, reps)
    setup = Setup(build)
    runs = []  # per repetition: per filter, (bulk MB/s, requests/s, median us)
    try:
        setup.start()
        for k in range(reps):
            rep = [None] * len(FILTERS)
            # Each repetition starts with another filter, so that no kind always runs first.
            for j in range(len(FILTERS)):
                i = (j + k) % len(FILTERS)
                bulk, rr = setup.ports[i]
                before = setup.ticks(i)
                b = setup.load("bulk", bulk, 1, seconds)
                busiest = setup.busiest(i, before, b.get("seconds"))
                q = setup.load("rr", rr, 1, seconds, 64)
                rep[i] = (positive(b.get("mb_per_s")), positive(q.get("per_s")), positive(q.get("median_us")), busiest)
            runs.append(rep)
    finally:
        setup.stop()

    med = statistics.median
    w = print
    w("## Callers: the pass-through filter in C++, in C and in Python")
    w("")
    w("The C interface against the C++ one where nothing else varies: the device-link echo of "
      "`zorv_bench_link` (a minimal driver on the benchmark thread, every data event posted back), once with a "
      "C++ handler (`BM_LinkEcho`) and once with C callbacks through `zorvapi_init` (`BM_LinkEchoC`), "
      f"repetitions interleaved at random, medians of {reps}.")
    w("")
    w("| message bytes | C++ MB/s | C MB/s | C / C++ | C++ spread over the repetitions |")
    w("|---:|---:|---:|---:|---|")
    for size, cxx, c, ratio, low, high in link_rows:
        spread = f"{low:+.1%} to {high:+.1%}" if low is not None else "n/a"
        w(f"| {size} | {fmt(cxx, '.1f')} | {fmt(c, '.1f')} | {fmt(ratio, '.1%')} | {spread} |")
    w("")
    w(f"Real traffic: the same pass-through filter (every byte posted back as it came) written against each "
      f"interface, each in its own process on its own `zorvnet`, on the same loopback traffic in the same "
      f"repetition, one connection: bulk upload of 64 KiB writes to a sink, and 64-byte request/response with an "
      f"echo; {seconds:g} s per measurement, median of {reps} repetitions; the ratio is against C++ in the same "
      f"repetition. Python is Debian's `/usr/bin/python3` with the `zorvapi` package (ctypes); in the last row "
      f"the handler overrides no data method, so the library passes the data on without entering Python.")
    w("")
    w("| filter | bulk MB/s | bulk / C++ | requests/s | requests / C++ | median latency us | busiest thread during bulk |")
    w("|---|---:|---:|---:|---:|---:|---|")
    bulk_ratios = []
    for i, (name, _) in enumerate(FILTERS):
        mb = median_of(r[i][0] for r in runs)
        rate = median_of(r[i][1] for r in runs)
        lat = median_of(r[i][2] for r in runs)
        mb_ratio = median_of(ratio_of(r[i][0], r[0][0]) for r in runs)
        rate_ratio = median_of(ratio_of(r[i][1], r[0][1]) for r in runs)
        bulk_ratios.append((name, mb_ratio))
        tops = [r[i][3] for r in runs if r[i][3]]
        top = median_of(share for share, _ in tops)
        who = statistics.mode(w for _, w in tops) if tops else None
        w(f"| {name} | {fmt(mb, '.1f')} | {fmt(mb_ratio, '.1%')} | {fmt(rate, '.0f')} | {fmt(rate_ratio, '.1%')} | "
          f"{fmt(lat, '.1f')} | {who + ', ' + fmt(top, '.0%') if who else 'n/a'} |")
    w("")
    base = median_of(x[0][0] for x in runs)
    spread = [ratio_of(r[0][0], base) - 1 for r in runs if r[0][0] is not None and base]
    if spread:
        outside = [f"{name} ({ratio:.1%})" for name, ratio in bulk_ratios[1:]
                   if ratio is not None and not min(spread) <= ratio - 1 <= max(spread)]
        w(f"The C++ filter's own bulk figure moved by {min(spread):+.0%} to {max(spread):+.0%} around its median "
          "over the repetitions: a difference between rows inside that band is noise. Bulk ratios outside it in "
          f"this run: {', '.join(outside) if outside else 'none'}.")
    else:
        w("The C++ filter's bulk figure was not measured: no ratio against it is shown.")
    w("What bounds it: the busiest thread of the filter's zorvnet and filter process during bulk (its share of "
      "a core, median over the repetitions; busy-polling counts as busy): at 90 % or more that thread is the "
      "bound, below it the figure waits between threads. The C interface adds one indirect "
      "call per event to the C++ path (the adapter's virtual method calls the application's function pointer); "
      "Python adds taking the GIL, copying each chunk into a `bytes` object and a method call per event.")
    w("")

if __name__ == "__main__":
    main()
