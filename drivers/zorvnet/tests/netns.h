// Network namespaces made by a test. Each is held by a child process that does nothing but
// keep it alive and dies with the test (PR_SET_PDEATHSIG), so a namespace, its interfaces
// and the rules inside it go away however the test ends, a crash or kill -9 included.
// Nothing here touches the namespace the test itself runs in.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

constexpr int NETNS_LIMIT_MS = 10000;  // bound on every program a test runs in a namespace

// Why namespace tests cannot run here; empty when they can.
inline std::string netnsUnavailable() {
    if (geteuid() != 0) return "network-namespace tests need root (CAP_NET_ADMIN)";
    for (const char* program : {"nft", "ip"}) {
        bool found = false;
        for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
            found = found || access((std::string(folder) + program).c_str(), X_OK) == 0;
        if (!found) return std::string("network-namespace tests need the ") + program + " program (" +
                           (program[0] == 'n' ? "nftables" : "iproute2") + ")";
    }
    int probe[2];
    if (pipe(probe) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    close(probe[0]);
    close(probe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot make a network namespace here (unshare)";
    return "";
}

class Netns {
public:
    Netns() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_t parent = getpid();
        holder_ = fork();
        if (holder_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            ssize_t ignored = write(ready[1], &ok, 1);
            (void)ignored;
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        if (holder_ > 0 && read(ready[0], &ok, 1) == 1 && ok)
            fd_ = open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        close(ready[0]);
        if (fd_ >= 0) run({"ip", "link", "set", "lo", "up"});
    }
    ~Netns() {
        if (fd_ >= 0) close(fd_);
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return fd_ >= 0; }
    pid_t holder() const { return holder_; }

    // Starts `argv` inside the namespace, with `input` on its standard input when given and
    // its output kept in `output` when asked for. It dies with the test.
    pid_t spawn(const std::vector<std::string>& argv, int* outputFd = nullptr, int* inputFd = nullptr,
                const std::vector<std::string>& env = {}) {
        int out[2] = {-1, -1}, in[2] = {-1, -1};
        if (outputFd && pipe2(out, O_CLOEXEC) != 0) return -1;
        if (inputFd && pipe2(in, O_CLOEXEC) != 0) return -1;
        // Everything the child needs is made before the fork: the test has other threads, so
        // the child only makes system calls until it runs the program.
        std::vector<char*> args, environment;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The given variables first: the first of two same-named entries is the one that counts.
        for (const std::string& e : env) environment.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e) environment.push_back(*e);
        environment.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent || setns(fd_, CLONE_NEWNET) != 0) _exit(126);
            if (outputFd) {
                dup2(out[1], 1);
                dup2(out[1], 2);
            }
            if (inputFd) dup2(in[0], 0);
            execvpe(args[0], args.data(), environment.data());
            _exit(127);
        }
        if (outputFd) {
            close(out[1]);
            *outputFd = out[0];
        }
        if (inputFd) {
            close(in[0]);
            *inputFd = in[1];
        }
        return pid;
    }

    // Runs `argv` inside to its end (at most NETNS_LIMIT_MS); its exit code (-1 when it had to
    // be killed) and, in `output`, what it wrote.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string& input = "") {
        int out = -1, in = -1;
        pid_t pid = spawn(argv, &out, &in);
        if (pid < 0) return -1;
        if (!input.empty()) {
            ssize_t ignored = write(in, input.data(), input.size());
            (void)ignored;
        }
        close(in);
        std::string text = drain(out);
        if (output) *output = text;
        return reap(pid);
    }

    // Output of a command that must succeed.
    std::string check(const std::vector<std::string>& argv) {
        std::string output;
        int code = run(argv, &output);
        std::string line;
        for (const std::string& a : argv) line += a + " ";
        EXPECT_EQ(code, 0) << line << ": " << output;
        return output;
    }

    // Moves the calling thread (only it) into the namespace; the threads and programs it starts
    // from then on are there too.
    bool enter() { return setns(fd_, CLONE_NEWNET) == 0; }

    // Runs `work` on a thread that has entered the namespace; programs it starts and sockets it
    // makes are the namespace's.
    void inside(const std::function<void()>& work) {
        std::thread([&] {
            ASSERT_TRUE(enter());
            work();
        }).join();
    }

    // A socket made inside the namespace (sockets keep the namespace they were made in).
    int socketIn(int domain, int type) {
        int fd = -1;
        std::thread([&] {
            if (setns(fd_, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        }).join();
        return fd;
    }

    // Reads `fd` to its end, within the bound, and closes it.
    static std::string drain(int fd) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NETNS_LIMIT_MS);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        close(fd);
        return text;
    }

    // Exit code of `pid` once it ends within the bound; -1 when it had to be killed.
    static int reap(pid_t pid) {
        int status = 0;
        for (int i = 0; i < NETNS_LIMIT_MS; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

private:
    pid_t holder_ = -1;
    int fd_ = -1;
};

}  // namespace zorvtest
