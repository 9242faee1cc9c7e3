// The user-space limit for a relay on loopback: one thread, level-triggered epoll, each
// connection's bytes read into a buffer and written on, nothing else. The real-traffic figures
// set zorvnet against it.
//   zorv_relay UPSTREAM_PORT      listens on 127.0.0.1 (a port the kernel picks), prints
//                                 "listening PORT", relays every connection to UPSTREAM_PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "loopback.h"

namespace {

constexpr size_t BUFFER = 65536;

// One direction: bytes read from `from`, not yet written to `to`.
struct Half {
    int from = -1, to = -1;
    std::unique_ptr<char[]> buffer;  // made at the first read: idle connections hold none
    size_t start = 0, end = 0;
    bool eof = false, shut = false;
};

struct Pair {
    Half up, down;  // client -> upstream, upstream -> client
    uint32_t clientMask = EPOLLIN, upstreamMask = EPOLLIN;
};

int epollFd = -1;
std::unordered_map<int, Pair*> byFd;

void interest(int fd, uint32_t mask, int op) {
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = fd;
    epoll_ctl(epollFd, op, fd, &ev);
}

// Read while the inbound half has room, write while the outbound half holds bytes; epoll is
// told only when that changes.
void refresh(int fd, const Half& in, const Half& out, uint32_t& current) {
    uint32_t mask = 0;
    if (!in.eof && in.end < BUFFER) mask |= EPOLLIN;
    if (out.end > out.start) mask |= EPOLLOUT;
    if (mask == current) return;
    current = mask;
    interest(fd, mask, EPOLL_CTL_MOD);
}

// Writes what it can of `half`; false when the pair failed.
bool flush(Half& half) {
    while (half.end > half.start) {
        ssize_t n = send(half.to, half.buffer.get() + half.start, half.end - half.start, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        half.start += size_t(n);
    }
    half.start = half.end = 0;
    if (half.eof && !half.shut) {
        shutdown(half.to, SHUT_WR);
        half.shut = true;
    }
    return true;
}

// Reads once into `half` and writes on what it can.
bool pump(Half& half) {
    if (!half.eof && half.end < BUFFER) {
        if (!half.buffer) half.buffer.reset(new char[BUFFER]);
        ssize_t n = recv(half.from, half.buffer.get() + half.end, BUFFER - half.end, MSG_DONTWAIT);
        if (n > 0) half.end += size_t(n);
        else if (n == 0) half.eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return flush(half);
}

void closePair(Pair* pair) {
    byFd.erase(pair->up.from);
    byFd.erase(pair->down.from);
    close(pair->up.from);
    close(pair->down.from);
    delete pair;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zorv_relay UPSTREAM_PORT\n");
        return 2;
    }
    int upstreamPort = std::atoi(argv[1]);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    epollFd = epoll_create1(EPOLL_CLOEXEC);
    interest(listener, EPOLLIN, EPOLL_CTL_ADD);
    std::vector<epoll_event> ready(256);
    for (;;) {
        int n = epoll_wait(epollFd, ready.data(), int(ready.size()), -1);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            int fd = ready[size_t(i)].data.fd;
            if (fd == listener) {
                for (;;) {
                    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to = loopback(upstreamPort);
                    if (connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                        close(client);
                        close(upstream);
                        continue;
                    }
                    int flags = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
                    setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
                    fcntl(upstream, F_SETFL, fcntl(upstream, F_GETFL) | O_NONBLOCK);
                    auto* pair = new Pair;
                    pair->up.from = pair->down.to = client;
                    pair->up.to = pair->down.from = upstream;
                    byFd[client] = byFd[upstream] = pair;
                    interest(client, EPOLLIN, EPOLL_CTL_ADD);
                    interest(upstream, EPOLLIN, EPOLL_CTL_ADD);
                }
                continue;
            }
            auto it = byFd.find(fd);
            if (it == byFd.end()) continue;
            Pair* pair = it->second;
            bool clientSide = pair->up.from == fd;
            Half& in = clientSide ? pair->up : pair->down;    // read from fd
            Half& out = clientSide ? pair->down : pair->up;   // written to fd
            uint32_t events = ready[size_t(i)].events;
            bool ok = true;
            if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ok = pump(in);
            if (ok && (events & EPOLLOUT)) ok = flush(out);
            // A socket hung up both ways takes nothing more and gives nothing more (epoll would
            // report it on every wait): what was read from it has been passed on, so the pair ends.
            bool hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
            if (!ok || hungUp || (pair->up.shut && pair->down.shut)) {
                closePair(pair);
                continue;
            }
            refresh(pair->up.from, pair->up, pair->down, pair->clientMask);
            refresh(pair->down.from, pair->down, pair->up, pair->upstreamMask);
        }
    }
}
