// End-to-end pieces: zorvnet installed in a fresh host root and started by the library (or by
// hand), loopback upstream servers, clients that move bytes through the forwarding addresses,
// and programs run as children. Every wait is bounded by LIMIT_MS.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zorvapi.h>

#include "host_root.h"
#include "passthrough/passthrough_filter.h"

namespace e2e {

constexpr int LIMIT_MS = 10000;  // bound on every wait for something that must happen

using Clock = std::chrono::steady_clock;
inline Clock::time_point deadlineIn(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }
inline int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Polls `condition` every millisecond until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& condition, int ms = LIMIT_MS) {
    auto deadline = deadlineIn(ms);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// The ports of zorvnet's address lines ("tcp 127.0.0.1:40123\n", one per pair), in order.
inline std::vector<uint16_t> portsOfAddressLines(const std::string& text) {
    std::vector<uint16_t> ports;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        size_t colon = text.rfind(':', end);
        if (colon == std::string::npos || colon < at) continue;
        ports.push_back(uint16_t(std::strtoul(text.substr(colon + 1, end - colon - 1).c_str(), nullptr, 10)));
    }
    return ports;
}

inline bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, msLeft(deadline)) == 1;
}

inline int connectTcp(uint16_t port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `data`; false when the peer went away or the bound passed.
inline bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
    for (size_t at = 0; at < data.size();) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Reads until end of stream, `limit` bytes, or the bound; `ended` tells whether the stream ended.
inline std::string receiveUpTo(int fd, size_t limit, Clock::time_point deadline, bool* ended = nullptr) {
    std::string out;
    if (ended) *ended = false;
    char buffer[65536];
    while (out.size() < limit && waitFor(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, limit - out.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            if (ended) *ended = true;
            break;
        }
        out.append(buffer, size_t(n));
    }
    return out;
}
inline std::string receiveAll(int fd, Clock::time_point deadline, bool* ended = nullptr) {
    return receiveUpTo(fd, SIZE_MAX, deadline, ended);
}

// Sends `data` and at the same time reads `expect` bytes back (both directions flow at once,
// so neither side's buffers can fill and stall the other). Returns what was read.
inline std::string exchange(int fd, const std::string& data, size_t expect, Clock::time_point deadline) {
    std::string got;
    size_t sent = 0;
    char buffer[65536];
    while (got.size() < expect) {
        pollfd p{fd, short(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, msLeft(deadline)) != 1) break;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) got.append(buffer, size_t(n));
        }
    }
    return got;
}

// Bytes that differ at every offset and across connections (seed).
inline std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = char(x >> 24);
    }
    return s;
}

// A loopback TCP server: each accepted connection runs `serve` on a thread of its own.
// The default echoes until end of stream, then ends its own side.
class TcpServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit TcpServer(Serve serve = echo) : serve_(std::move(serve)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 128);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpServer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : workers_) t.join();
        close(fd_);
    }
    uint16_t port() const { return boundPort(fd_); }
    int accepted() const { return accepted_.load(); }

    static void echo(int fd, const std::atomic<bool>& stop) {
        char buffer[65536];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            if (!sendAll(fd, std::string(buffer, size_t(n)), deadlineIn(LIMIT_MS))) return;
        }
        shutdown(fd, SHUT_WR);
        // Until the peer ends too, so that the close does not reset the connection.
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
        }
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            workers_.emplace_back([this, client] {
                serve_(client, stop_);
                close(client);
            });
        }
    }

    Serve serve_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A loopback UDP server that sends every datagram back to its sender.
class UdpEcho {
public:
    UdpEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) != 1) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                if (n >= 0) sendto(fd_, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return boundPort(fd_); }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline bool processGone(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// A fresh host root with zorvnet installed as the service "zorvnet" (image
// system32/drivers/zorvnet.sys, its forwarding pairs in the service's Parameters key), ready
// for zorv_init("zorvnet", ...) to register and start it; with `sharedRings` false the driver
// declines the device link's shared rings and every datagram goes on the socket. The destructor
// frees the library and stops whatever driver still runs.
class Installation {
public:
    explicit Installation(const std::string& forward, bool sharedRings = true) {
        namespace fs = std::filesystem;
        root_.makeFolder("system32/drivers");
        fs::copy_file(ZORVNET_BINARY, root_.path() + "/system32/drivers/zorvnet.sys",
                      fs::copy_options::overwrite_existing);
        std::ofstream hive(root_.path() + "/registry.reg");
        hive << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zorvnet\\Parameters]\n"
             << "\"Forward\"=\"" << forward << "\"\n";
        if (!sharedRings) hive << "\"SharedRings\"=dword:00000000\n";
    }
    ~Installation() {
        zorvapi::zorv_free();
        stopDriver(SIGTERM);
        if (manual_ > 0) {
            kill(manual_, SIGKILL);
            waitpid(manual_, nullptr, 0);
        }
    }
    const std::string& root() const { return root_.path(); }

    // The pid the service manager recorded for the running driver, or 0.
    pid_t driverPid() const {
        std::ifstream file(root_.path() + "/run/zorvnet.pid");
        long pid = 0;
        file >> pid;
        return pid_t(pid);
    }
    // The ports the service's driver bound, one per pair in order (its pairs may listen on
    // port 0), from the file it writes before it reports ready; empty when there is none.
    std::vector<uint16_t> listenPorts() const {
        std::ifstream file(root_.path() + "/run/zorvnet.addresses");
        return portsOfAddressLines(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    }
    // The one port of a service with a single pair, or 0.
    uint16_t listenPort() const {
        std::vector<uint16_t> ports = listenPorts();
        return ports.size() == 1 ? ports[0] : 0;
    }
    // Sends `signal` to the service's driver and waits (bounded) until it is gone.
    bool stopDriver(int signal) {
        pid_t pid = driverPid();
        if (pid <= 0 || processGone(pid)) return true;
        kill(pid, signal);
        if (eventually([pid] { return processGone(pid); })) return true;
        kill(pid, SIGKILL);
        return eventually([pid] { return processGone(pid); });
    }

    // Starts zorvnet by hand, serving the device Ctrl<name> with `forward`; true once it
    // reported ready on descriptor 3. With `bound`, the pairs may listen on port 0: the port
    // each pair bound, in order, is put there.
    bool startByHand(const std::string& name, const std::string& forward, std::vector<uint16_t>* bound = nullptr) {
        int ready[2], printed[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        if (bound && pipe2(printed, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        std::string nameArg = "--name=" + name;
        std::vector<std::string> args = {ZORVNET_BINARY, nameArg};
        if (bound) args.push_back("--print-addresses");
        size_t pairs = 0;
        for (size_t at = 0; at < forward.size();) {
            size_t end = forward.find(' ', at);
            if (end == std::string::npos) end = forward.size();
            if (end > at) {
                args.push_back(forward.substr(at, end - at));
                ++pairs;
            }
            at = end + 1;
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        manual_ = fork();
        if (manual_ == 0) {
            dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
            if (bound) dup2(printed[1], 1);
            execv(ZORVNET_BINARY, argv.data());
            _exit(127);
        }
        close(ready[1]);
        char line[16] = {};
        bool ok = waitFor(ready[0], POLLIN, deadlineIn(LIMIT_MS)) && read(ready[0], line, sizeof line) > 0;
        close(ready[0]);
        if (bound) {
            // One line per pair, "tcp 127.0.0.1:40123", written before the device is served.
            close(printed[1]);
            std::string text;
            char buffer[256];
            for (ssize_t n; std::count(text.begin(), text.end(), '\n') < std::ptrdiff_t(pairs) &&
                            waitFor(printed[0], POLLIN, deadlineIn(LIMIT_MS)) &&
                            (n = read(printed[0], buffer, sizeof buffer)) > 0;)
                text.append(buffer, size_t(n));
            close(printed[0]);
            *bound = portsOfAddressLines(text);
            ok = ok && bound->size() == pairs;
        }
        return ok;
    }

    // Stops the driver started by hand (SIGTERM, bounded wait); true once it is gone.
    bool stopByHand() {
        if (manual_ <= 0) return true;
        kill(manual_, SIGTERM);
        bool gone = eventually([this] { return waitpid(manual_, nullptr, WNOHANG) == manual_; });
        if (!gone) {
            kill(manual_, SIGKILL);
            waitpid(manual_, nullptr, 0);
        }
        manual_ = -1;
        return gone;
    }

private:
    zorvtest::TempHostRoot root_;
    pid_t manual_ = -1;
};

// The pass-through filter, noting the ids it saw and the end of the reader thread.
class RecordingFilter : public PassThroughFilter {
public:
    std::atomic<bool> threadEnded{false};
    std::atomic<unsigned long long> lastTcpId{0};
    std::atomic<int> tcpClosed{0};

    void onThreadEnd() override { threadEnded = true; }
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* c) override {
        lastTcpId = id;
        PassThroughFilter::onTcpConnected(id, c);
    }
    void onTcpClosed(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override { ++tcpClosed; }
};

// A program run with its standard output and error on pipes, stopped with SIGTERM (SIGKILL when
// it does not end within the bound).
class Program {
public:
    // `environment`: NAME=VALUE settings added to the program's environment.
    explicit Program(const std::vector<std::string>& args, std::vector<std::string> environment = {}) {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0) return;
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            close(outPipe[0]);
            close(outPipe[1]);
            return;
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            for (std::string& setting : environment) putenv(setting.data());
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        out = outPipe[0];
        err = errPipe[0];
    }
    ~Program() {
        if (pid_ > 0) stop();
        for (int fd : {out, err})
            if (fd >= 0) close(fd);
    }
    // Up to `limit` bytes of `fd` (out or err), until the program closes it or the bound passes.
    std::string read(int fd, size_t limit) {
        std::string text;
        char buffer[4096];
        auto deadline = deadlineIn(LIMIT_MS);
        while (text.size() < limit && waitFor(fd, POLLIN, deadline)) {
            ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }
    // One line of `fd`, without its newline.
    std::string line(int fd) {
        std::string text;
        for (std::string c; (c = read(fd, 1)).size() == 1 && c[0] != '\n';) text += c;
        return text;
    }
    pid_t pid() const { return pid_; }
    // Stops it; its exit status, or -1 when it did not exit normally.
    int stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return wait();
    }
    // Waits (bounded) for it to end on its own; its exit status as for stop().
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int out = -1, err = -1;

private:
    pid_t pid_ = -1;
};

inline std::string tcpPair(uint16_t listen, uint16_t upstream) {
    return "tcp:127.0.0.1:" + std::to_string(listen) + "=127.0.0.1:" + std::to_string(upstream);
}
inline std::string udpPair(uint16_t listen, uint16_t upstream) {
    return "udp:127.0.0.1:" + std::to_string(listen) + "=127.0.0.1:" + std::to_string(upstream);
}

}  // namespace e2e
