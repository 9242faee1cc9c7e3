// What finding a connection's owning process costs zorvnet in transparent mode: socket
// diagnostics for the socket's inode, then the /proc index for its process, with 2000 other
// processes running. Each measured lookup is for a connection of a process started just
// before it, as a new program's first connection is; the median is reported, as the
// median_us counter, beside the mean that Google Benchmark keeps. The index is built once,
// before the first measured lookup (its cost is first_build_ms).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "owner.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int OTHER_PROCESSES = 2000;

// Children that only wait; they die with the benchmark.
std::vector<pid_t> startIdleProcesses(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

zorvnet::Address addressOf(int fd, bool peer) {
    zorvnet::Address a;
    a.length = sizeof a.storage;
    if (peer)
        getpeername(fd, a.get(), &a.length);
    else
        getsockname(fd, a.get(), &a.length);
    return a;
}

void BM_OwnerOfANewProcessesConnection(benchmark::State& state) {
    std::vector<pid_t> others = startIdleProcesses(OTHER_PROCESSES);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    listen(listener, 64);
    socklen_t length = sizeof any;
    getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);

    zorvnet::ProcessIndex index;
    auto firstStart = Clock::now();
    index.owner(1, 0);  // a socket nobody holds: every process is looked at once
    double firstBuildMs = std::chrono::duration<double, std::milli>(Clock::now() - firstStart).count();

    std::vector<double> samples;
    size_t wrong = 0;
    for (auto _ : state) {
        // A new process connects and waits; its connection is then looked up as zorvnet would.
        int ready[2];
        if (pipe(ready) != 0) break;
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
            char c = 1;
            ssize_t ignored = write(ready[1], &c, 1);
            (void)ignored;
            for (;;) pause();
        }
        char c;
        ssize_t got = read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        zorvnet::Address local = addressOf(accepted, true), remote = addressOf(accepted, false);

        auto start = Clock::now();
        pid_t owner = index.owner(zorvnet::findTcpSocket(local, remote));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
        if (got != 1 || owner != child) ++wrong;

        close(accepted);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (pid_t pid : others) kill(pid, SIGKILL);
    for (pid_t pid : others) waitpid(pid, nullptr, 0);
    close(listener);
    if (!samples.empty()) {
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
    }
    state.counters["first_build_ms"] = firstBuildMs;
    state.counters["wrong_owner"] = double(wrong);
    state.counters["processes"] = OTHER_PROCESSES;
}
BENCHMARK(BM_OwnerOfANewProcessesConnection)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
