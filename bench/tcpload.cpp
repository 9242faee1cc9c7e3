// TCP load on loopback for the real-traffic figures, bounded in connections and time.
//   zorv_tcpload serve [ADDRESS]   sink (counts bytes, answers the count at EOF), echo and idle
//                                  (accepts and holds) servers on 127.0.0.1 (or the numeric
//                                  IPv4 ADDRESS, 0.0.0.0 for all) on ports the kernel picks;
//                                  prints "serving SINK ECHO IDLE", runs until killed
//   zorv_tcpload hold PORT CONNECTIONS      opens that many connections, prints "holding N",
//                                           and keeps them open until killed
//   zorv_tcpload bulk PORT CONNECTIONS SECONDS     bulk upload to a sink through PORT
//   zorv_tcpload rr PORT CONNECTIONS SECONDS SIZE  request/response exchanges with an echo
//   zorv_tcpload connect PORT CONNECTIONS SECONDS  new connections to an echo, one after another
//                                           on each of CONNECTIONS threads: each sends a byte,
//                                           waits for it back and is reset (no TIME_WAIT)
// PORT is a port on 127.0.0.1 or ADDRESS:PORT (numeric IPv4). bulk and rr print one JSON object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int MAX_CONNECTIONS = 256;    // for bulk and rr, a thread each
constexpr int MAX_HELD = 20000;
constexpr int STALL_SECONDS = 10;       // beyond the run's time, a stalled exchange fails
constexpr int DRAIN_SECONDS = 60;       // beyond the run's time, a bulk count that has not come fails
constexpr int BULK_SEND_BUFFER = 262144;
constexpr int MAX_SECONDS = 60;

// A listener on `host` and a port the kernel picks; that port in `port`.
int listenOn(in_addr host, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    address.sin_addr = host;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// A connection to PORT. With a time bound, connecting, sending and receiving each fail after
// that long instead of waiting for a peer that never serves the connection.
int connectTo(const sockaddr_in& address, int timeoutSeconds = 0, int sendBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (timeoutSeconds > 0) {
        timeval bound{timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool receiveAll(int fd, char* data, size_t length) {
    while (length > 0) {
        ssize_t n = recv(fd, data, length, 0);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

void serveSink(int fd) {
    std::vector<char> buffer(1 << 16);
    uint64_t total = 0;
    ssize_t n;
    while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) total += uint64_t(n);
    sendAll(fd, reinterpret_cast<const char*>(&total), sizeof total);
    close(fd);
}

void serveEcho(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buffer(1 << 16);
    ssize_t n;
    while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0)
        if (!sendAll(fd, buffer.data(), size_t(n))) break;
    close(fd);
}

[[noreturn]] void serve(in_addr host) {
    raiseDescriptorLimit();
    int sinkPort = 0, echoPort = 0, idlePort = 0;
    int sink = listenOn(host, sinkPort);
    int echo = listenOn(host, echoPort);
    int idle = listenOn(host, idlePort);
    std::thread([echo] {
        for (;;) {
            int fd = accept4(echo, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serveEcho, fd).detach();
        }
    }).detach();
    // Idle connections are accepted and held open, a descriptor each and no thread, until their
    // peer closes them.
    std::thread([idle] {
        int set = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = idle;
        epoll_ctl(set, EPOLL_CTL_ADD, idle, &ev);
        epoll_event ready[256];
        for (;;) {
            int n = epoll_wait(set, ready, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = ready[i].data.fd;
                if (fd != idle) {
                    close(fd);  // closing also takes it out of the set
                    continue;
                }
                int held = accept4(idle, nullptr, nullptr, SOCK_CLOEXEC);
                if (held < 0) continue;
                epoll_event watch{};
                watch.events = EPOLLRDHUP;
                watch.data.fd = held;
                epoll_ctl(set, EPOLL_CTL_ADD, held, &watch);
            }
        }
    }).detach();
    std::printf("serving %d %d %d\n", sinkPort, echoPort, idlePort);
    std::fflush(stdout);
    for (;;) {
        int fd = accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serveSink, fd).detach();
    }
}

int bulk(const sockaddr_in& port, int connections, int seconds) {
    std::atomic<uint64_t> delivered{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            // The data in flight when the run ends drains before the count comes back: a
            // bounded send buffer keeps that short and alike on every path.
            int fd = connectTo(port, seconds + DRAIN_SECONDS, BULK_SEND_BUFFER);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::vector<char> chunk(1 << 16, 'b');
            uint64_t sent = 0;
            while (Clock::now() < stop) {
                if (!sendAll(fd, chunk.data(), chunk.size())) break;
                sent += chunk.size();
            }
            shutdown(fd, SHUT_WR);
            uint64_t counted = 0;
            if (!receiveAll(fd, reinterpret_cast<char*>(&counted), sizeof counted) || counted != sent) ++failures;
            delivered += counted;
            close(fd);
        });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"mb_per_s\": %.2f, \"failures\": %d}\n",
                static_cast<unsigned long long>(delivered.load()), elapsed, double(delivered) / elapsed / 1e6,
                failures.load());
    return failures == 0 ? 0 : 1;
}

// The JSON line of a timed run: how many, how fast, the median and p99 of the times.
int report(const std::vector<std::vector<double>>& latencies, Clock::time_point start, int failures) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
    std::printf("{\"requests\": %zu, \"seconds\": %.3f, \"per_s\": %.1f, \"median_us\": %.2f, \"p99_us\": %.2f, "
                "\"failures\": %d}\n",
                all.size(), elapsed, double(all.size()) / elapsed, at(0.5), at(0.99), failures);
    return failures == 0 ? 0 : 1;
}

int requestResponse(const sockaddr_in& port, int connections, int seconds, int size) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectTo(port, seconds + STALL_SECONDS);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::vector<char> request(static_cast<size_t>(size), 'q'), answer(static_cast<size_t>(size));
            std::vector<double>& mine = latencies[size_t(c)];
            mine.reserve(1 << 16);
            for (auto now = Clock::now(); now < stop; now = Clock::now()) {
                if (!sendAll(fd, request.data(), request.size()) || !receiveAll(fd, answer.data(), answer.size()) ||
                    answer != request) {
                    ++failures;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - now).count());
            }
            close(fd);
        });
    }
    for (std::thread& t : threads) t.join();
    return report(latencies, start, failures);
}

// One connection after another on each thread, each timed from before its connect to the
// answer of its first byte; they end with a reset, so that no port waits in TIME_WAIT.
int newConnections(const sockaddr_in& port, int connections, int seconds) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double>& mine = latencies[size_t(c)];
            mine.reserve(1 << 16);
            for (auto now = Clock::now(); now < stop; now = Clock::now()) {
                int fd = connectTo(port, STALL_SECONDS);
                char byte = 'c';
                bool ok = fd >= 0 && sendAll(fd, &byte, 1) && receiveAll(fd, &byte, 1) && byte == 'c';
                if (fd >= 0) {
                    linger reset{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(fd);
                }
                if (!ok) {
                    ++failures;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - now).count());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return report(latencies, start, failures);
}

// Idle connections through PORT, held until the process is killed.
[[noreturn]] void hold(const sockaddr_in& port, int connections) {
    raiseDescriptorLimit();
    std::vector<int> held;
    for (int c = 0; c < connections; ++c) {
        int fd = connectTo(port);
        if (fd < 0) {
            std::fprintf(stderr, "hold: connection %d of %d failed\n", c + 1, connections);
            std::exit(1);
        }
        held.push_back(fd);
    }
    std::printf("holding %d\n", connections);
    std::fflush(stdout);
    for (;;) pause();
}

int usage() {
    std::fprintf(stderr,
                 "usage: zorv_tcpload serve [ADDRESS]\n"
                 "       zorv_tcpload hold PORT CONNECTIONS\n"
                 "       zorv_tcpload bulk PORT CONNECTIONS SECONDS\n"
                 "       zorv_tcpload rr PORT CONNECTIONS SECONDS SIZE\n"
                 "       zorv_tcpload connect PORT CONNECTIONS SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    auto number = [&](int i, int low, int high) {
        int value = i < argc ? std::atoi(argv[i]) : 0;
        if (value < low || value > high) std::exit(usage());
        return value;
    };
    // PORT or ADDRESS:PORT
    auto target = [&](int i) {
        std::string text = i < argc ? argv[i] : "";
        sockaddr_in address = loopback(0);
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) std::exit(usage());
            text = text.substr(colon + 1);
        }
        char* end = nullptr;
        const long port = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || port < 1 || port > 65535) std::exit(usage());
        address.sin_port = htons(uint16_t(port));
        return address;
    };
    if (mode == "serve" && (argc == 2 || argc == 3)) {
        in_addr host{htonl(INADDR_LOOPBACK)};
        if (argc == 3 && inet_pton(AF_INET, argv[2], &host) != 1) return usage();
        serve(host);
    }
    if (mode == "hold" && argc == 4) hold(target(2), number(3, 1, MAX_HELD));
    if (mode == "bulk" && argc == 5) return bulk(target(2), number(3, 1, MAX_CONNECTIONS), number(4, 1, MAX_SECONDS));
    if (mode == "rr" && argc == 6)
        return requestResponse(target(2), number(3, 1, MAX_CONNECTIONS), number(4, 1, MAX_SECONDS), number(5, 1, 65536));
    if (mode == "connect" && argc == 5)
        return newConnections(target(2), number(3, 1, MAX_CONNECTIONS), number(4, 1, MAX_SECONDS));
    return usage();
}
