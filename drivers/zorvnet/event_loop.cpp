// The loop: descriptors and their epoll interest, start, and one turn after another.
#include "driver_impl.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zorvnet {

void Relay::closeFd(int& fd) {
    ZORVNET_ON_OWNING_THREAD();
    if (fd < 0) return;
    forget(fd);
    close(fd);
    fd = -1;
}

// Registers `fd` in the loop's set (watchGated: in the set of filtered reads) under `tok` with
// the events in `mask`. A registered descriptor whose mask drops to nothing stays with an empty
// mask until unwanted() sees it report a hang-up.
void Relay::watch(int fd, uint64_t tok, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    watchIn(epollFd, watches, fd, tok, mask);
}

void Relay::watchGated(int fd, uint64_t tok, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    watchIn(gatedFd, gatedWatches, fd, tok, mask);
}

void watchIn(int set, std::unordered_map<int, Watch>& registered, int fd, uint64_t tok, uint32_t mask) {
    if (fd < 0) return;
    auto it = registered.find(fd);
    if (it == registered.end()) {
        if (mask == 0) return;
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = tok;
        if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0) registered[fd] = Watch{tok, mask};
        return;
    }
    if (it->second.mask == mask && it->second.token == tok) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = tok;
    if (epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) == 0) {
        it->second = Watch{tok, mask};
    } else if (errno == ENOENT) {
        // The descriptor number was closed and reused without the loop being told: what it
        // knew is stale, and the new socket must be registered, not left unwatched.
        if (mask != 0 && epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0)
            it->second = Watch{tok, mask};
        else
            registered.erase(it);
    }
}

bool Relay::openSets(std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    gatedFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || gatedFd < 0 || inbox.wake.fd() < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    watch(inbox.wake.fd(), token(K_WAKE, 0), EPOLLIN);
    return true;
}

bool Relay::start(std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    if (!openSets(error)) return false;
    // Each relay has its listeners, its two sets and its wake-up besides its connections.
    const size_t relays = shared.relays.size();
    rlimit files{};
    uint32_t ceiling = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? connectionCeiling(files.rlim_cur, config.pairs.size(), uint32_t(relays))
                           : 0xffffffffu;
    if (config.maxConnections == 0 || config.maxConnections > ceiling) config.maxConnections = ceiling;
    if (config.transparent.enabled && (!chooseGroups(error) || !claimTransparent(error))) return false;
    // Owners are looked up for intercepted connections and for forward pairs' local clients;
    // each relay gets the answers to its own questions.
    ownLookups = std::make_unique<OwnerLookups>(
        *clock, [this](size_t relay) { shared.relays[relay]->wake.notify(); }, ownerSource, &lookupFailures, relays);
    owners = ownLookups.get();
    for (const ForwardPair& pair : config.pairs)
        if (!openListener(pair, error)) return false;
    return !config.transparent.enabled || startTransparent(error);
}

// A relay besides the first, started after it: a listener of its own beside each of the
// first's, on the address the first bound, in the same group.
bool Relay::startBeside(const Relay& first, std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    if (!openSets(error)) return false;
    owners = first.owners;
    size_t pairIndex = 0;
    for (size_t i = 0; i < first.listeners.size(); ++i) {
        const Listener& theirs = first.listeners[i];
        if (!theirs.transparent) {
            ForwardPair pair = config.pairs.at(pairIndex++);
            pair.listen = first.listenAddresses[i];
            if (!openListener(pair, error)) return false;
            continue;
        }
        uint16_t port = first.listenAddresses[i].port();
        int fd = theirs.udp ? openTransparentUdp(config.transparent.mark, port, true, error)
                            : openTransparentListener(config.transparent.mark, port, true, error);
        if (fd < 0) return false;
        Listener listener = theirs;
        listener.fd = fd;
        listener.receiveOwed = false;
        listeners.push_back(listener);
        listenAddresses.push_back(first.listenAddresses[i]);
    }
    return true;
}

// The largest accept queue the system allows (listen() caps any larger figure to it).
static int listenBacklog() {
    int backlog = SOMAXCONN;
    if (FILE* limit = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(limit, "%d", &backlog) != 1 || backlog <= 0) backlog = SOMAXCONN;
        std::fclose(limit);
    }
    return backlog;
}

bool Relay::openListener(const ForwardPair& pair, std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    int fd = socket(pair.listen.family(), (pair.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + std::string(std::strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    markSocket(fd);
    if (pair.listen.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The first relay's socket makes the group, once bound as any socket is (so it never joins
    // a group someone else made at that port); the others' join it.
    auto group = [&] { return !sharesListeners() || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0; };
    Address bound = pair.listen;
    if ((index != 0 && !group()) || bind(fd, pair.listen.get(), pair.listen.length) != 0 || (index == 0 && !group()) ||
        (!pair.udp && listen(fd, listenBacklog()) != 0)) {
        error = "cannot listen on " + formatAddress(pair.listen) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    bound.length = sizeof bound.storage;
    getsockname(fd, bound.get(), &bound.length);
    listeners.push_back(Listener{fd, pair.udp, false, pair.upstream});
    listenAddresses.push_back(bound);
    return true;
}

Driver::Impl::Impl(Config c, std::string path, Clock* testClock, OwnerSource* testOwners)
    : config(std::move(c)),
      shared(config.relayThreads ? config.relayThreads : (config.relayThreads = defaultRelayThreads())),
      link(config, shared, std::move(path)) {
    for (size_t i = 0; i < shared.relays.size(); ++i)
        relays.push_back(std::make_unique<Relay>(config, shared, i, testClock, testOwners));
}

bool Driver::Impl::start(std::string& error) {
    if (!relays[0]->start(error)) return false;
    for (size_t i = 1; i < relays.size(); ++i)
        if (!relays[i]->startBeside(*relays[0], error)) return false;
    return link.openDevice(error);
}

void Driver::Impl::run() {
    Relay& first = *relays[0];
    if (!first.startHelpers()) return;
    std::vector<std::thread> threads;
    bool started = true;
    try {
        threads.emplace_back([this] { link.run(); });
        for (size_t i = 1; i < relays.size(); ++i)
            threads.emplace_back([this, i] {
                char name[16];
                std::snprintf(name, sizeof name, "zorvnet-relay%zu", i);
                pthread_setname_np(pthread_self(), name);  // as ps, top and perf show it
                relays[i]->runLoop();
            });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "zorvnet: cannot start the relaying and device link threads: %s\n", e.what());
        started = false;
    }
    if (started) first.runLoop();
    shared.stop();
    for (std::thread& thread : threads) thread.join();
    first.stopHelpers();
}

// Transparent mode's owner lookups and its inbound-port and group checks, on threads of their own.
bool Relay::startHelpers() {
    ZORVNET_ON_OWNING_THREAD();
    std::string error;
    if (ownLookups && !ownLookups->start(error)) {
        std::fprintf(stderr, "zorvnet: cannot start the owner lookups' threads: %s\n", error.c_str());
        return false;
    }
    // The same thread checks the inbound ports and the chosen groups: both run nft.
    bool checks = !config.transparent.inboundPorts.empty() || !config.transparent.cgroups.empty();
    if (index == 0 && config.transparent.enabled && checks && !inboundWorker.start("zorvnet-inbound", error)) {
        std::fprintf(stderr, "zorvnet: cannot start the inbound ports' thread: %s\n", error.c_str());
        stopHelpers();
        return false;
    }
    return true;
}

// Ends the helpers, a lookup or a check in flight included (a lookup is cancelled; a check
// ends with the program it waits for). Idempotent.
void Relay::stopHelpers() {
    ZORVNET_ON_OWNING_THREAD();
    if (ownLookups) ownLookups->stop();
    inboundWorker.stop();
}

void Relay::runLoop() {
    ZORVNET_ON_OWNING_THREAD();
    owningThread.enter();
    using Steady = std::chrono::steady_clock;
    epoll_event ready[64];
    const auto spin = std::chrono::microseconds(config.busyPollUs);
    Steady::time_point lastTraffic{};
    while (!shared.stopping.load(std::memory_order_acquire)) {
        refreshInterest();
        int timeout = nextTimeout();
        // Right after traffic the answer to it usually comes within microseconds: polling for
        // it costs less than sleeping and being woken. Bounded, and only while traffic is
        // recent, so an idle driver sleeps. Requests already handed over are not waited for.
        bool spinning = timeout != 0 && spin.count() > 0 && Steady::now() - lastTraffic < spin;
        bool mayBlock = !spinning && timeout != 0 &&
                        inbox.wake.maySleep([this] {
                            return !inbox.requests.empty() || inbox.eventsTaken.load(std::memory_order_seq_cst) ||
                                   inbox.recheck.load(std::memory_order_seq_cst) || (owners && owners->answered(index));
                        });
        int n = epoll_wait(epollFd, ready, 64, mayBlock ? timeout : 0);
        if (mayBlock) inbox.wake.awake();
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool requests = takeInbound();
        requests = takeOwners() || requests;
        if (n == 0 && spinning && !requests) continue;
        if ((n > 0 || requests) && spin.count() > 0) lastTraffic = Steady::now();
        // The library's writer waits for each reply: its requests are taken between sockets too.
        for (int i = 0; i < n; ++i) {
            handle(ready[i].data.u64, ready[i].events);
            takeInbound();
        }
        // What the turn's requests and sockets owe, the checks handed to the helpers, the holds
        // and idle endpoints that ran out; then the library's reads.
        runPendingFlushes();
        runPendingReadiness();
        refreshInbound();
        refreshGroups();
        expireOwnerHolds();
        closeIdleEndpoints();
        deliver();
        reap();
        publishedHeldPeak.store(heldPeak, std::memory_order_release);
    }
    owningThread.leave();
}

// A descriptor whose interest dropped to nothing stays in the set with an empty mask (taking it
// out and putting it back each time costs far more when the event queue fills and drains), but
// epoll still reports its hang-up or error. The first such report takes it out, so a hung-up
// socket nobody reads cannot spin the loop. True when the descriptor had no interest.
bool Relay::unwanted(int fd, bool gated) {
    ZORVNET_ON_OWNING_THREAD();
    return gated ? unwantedIn(gatedFd, gatedWatches, fd) : unwantedIn(epollFd, watches, fd);
}

bool unwantedIn(int set, std::unordered_map<int, Watch>& registered, int fd) {
    auto it = registered.find(fd);
    if (it == registered.end() || it->second.mask != 0) return false;
    epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    registered.erase(it);
    return true;
}

// Filtered TCP connections with data to read, while the event queue has room.
void Relay::gatedReady() {
    ZORVNET_ON_OWNING_THREAD();
    epoll_event ready[64];
    int n = epoll_wait(gatedFd, ready, 64, 0);
    for (int i = 0; i < n; ++i) {
        Kind kind = static_cast<Kind>(ready[i].data.u64 >> 56);
        uint64_t id = ready[i].data.u64 & ((uint64_t(1) << 56) - 1);
        tcpReady(id, ready[i].events, kind == K_TCP_CLIENT, true);
        takeInbound();  // as between the loop's own sockets
    }
}

void Relay::handle(uint64_t tok, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    Kind kind = static_cast<Kind>(tok >> 56);
    uint64_t id = tok & ((uint64_t(1) << 56) - 1);
    switch (kind) {
    case K_WAKE: inbox.wake.drain(); break;
    case K_DEVICE_LISTEN:
    case K_DEVICE:
    case K_DEVICE_RING: break;  // the link thread's
    case K_TCP_LISTEN: acceptTcp(id); break;
    case K_UDP_LISTEN: udpListenerReady(id, mask); break;
    case K_TCP_CLIENT: tcpReady(id, mask, true); break;
    case K_TCP_UPSTREAM: tcpReady(id, mask, false); break;
    case K_UDP_UPSTREAM: udpUpstreamReady(id, mask); break;
    case K_GATED: gatedReady(); break;
    case K_LOCK: answerLockProbes(); break;
    }
}

// Every descriptor's interest follows from the state; set once per turn of the loop for the
// listeners and the connections touched in the last turn.
void Relay::refreshInterest() {
    ZORVNET_ON_OWNING_THREAD();
    if (readsBlocked() != blockedAtRefresh) {
        blockedAtRefresh = readsBlocked();
        touchAllUdp = true;
    }
    watch(gatedFd, token(K_GATED, 0), readsBlocked() ? 0u : uint32_t(EPOLLIN));
    bool acceptOk = (session != 0 || takesUnattached()) && !readsBlocked() && slotFree();
    for (size_t i = 0; i < listeners.size(); ++i) {
        const Listener& listener = listeners[i];
        if (!listener.udp) {
            watch(listener.fd, token(K_TCP_LISTEN, i), acceptOk ? uint32_t(EPOLLIN) : 0u);
            continue;
        }
        uint32_t mask = readsBlocked() ? 0u : uint32_t(EPOLLIN);
        if (listener.receiveOwed) mask |= EPOLLOUT;
        watch(listener.fd, token(K_UDP_LISTEN, i), mask);
    }
    if (touchAll) {
        for (auto& [id, conn] : tcp) watchTcp(conn);
        touchAllUdp = true;
        touchAll = false;
    }
    if (touchAllUdp) {
        for (auto& [id, endpoint] : udp) watchUdp(endpoint);
        touchAllUdp = false;
    }
    for (uint64_t id : touched) {
        if (auto conn = tcp.find(id); conn != tcp.end()) {
            watchTcp(conn->second);
            conn->second.touched = false;
        } else if (auto endpoint = udp.find(id); endpoint != udp.end()) {
            watchUdp(endpoint->second);
            endpoint->second.touched = false;
        }
    }
    touched.clear();
}

// A filtered connection reads through the gated set, whatever the event queue's state; every
// other interest is in the loop's own set.
void Relay::watchTcp(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.dead) return;
    uint32_t clientMask = 0, upstreamMask = 0, clientGated = 0, upstreamGated = 0;
    auto gatedRead = [&](const Flow& flow) { return !conn.suspended && !flow.sourceEof && !heldFull(flow); };
    if (conn.state == TcpState::Connecting) {
        upstreamMask = EPOLLOUT;
    } else if (conn.state == TcpState::Filtered) {
        if (gatedRead(conn.send)) clientGated = EPOLLIN;
        if (gatedRead(conn.receive)) upstreamGated = EPOLLIN;
    } else if (conn.state == TcpState::Direct) {
        if (canRead(conn, conn.send)) clientMask |= EPOLLIN;
        if (canRead(conn, conn.receive)) upstreamMask |= EPOLLIN;
    }
    if (conn.state == TcpState::Filtered || conn.state == TcpState::Direct) {
        if (!conn.receive.out.empty()) clientMask |= EPOLLOUT;
        if (!conn.send.out.empty()) upstreamMask |= EPOLLOUT;
    }
    watch(conn.clientFd, token(K_TCP_CLIENT, conn.id), clientMask);
    watch(conn.upstreamFd, token(K_TCP_UPSTREAM, conn.id), upstreamMask);
    watchGated(conn.clientFd, token(K_TCP_CLIENT, conn.id), clientGated);
    watchGated(conn.upstreamFd, token(K_TCP_UPSTREAM, conn.id), upstreamGated);
}

void Relay::watchUdp(UdpEndpoint& endpoint) {
    ZORVNET_ON_OWNING_THREAD();
    if (endpoint.dead) return;
    uint32_t mask = 0;
    if (!endpoint.suspended && !(endpoint.filtered && readsBlocked())) mask |= EPOLLIN;
    if (endpoint.sendOwed) mask |= EPOLLOUT;
    watch(endpoint.sock, token(K_UDP_UPSTREAM, endpoint.id), mask);
}

}  // namespace zorvnet
