// The recording proxy: one thread relays datagrams both ways between each library connection
// and its own connection to the driver, through bounded queues, so that neither side can stall
// the other, and writes a trace record for every completion the driver sends.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_path_linux.h"
#include "link_recorder.h"
#include "trace.h"

namespace zorvtest {

namespace {

using namespace zorvlink;

constexpr uint32_t FILE_NOT_FOUND = 2;
constexpr uint32_t ACCESS_DENIED = 5;
constexpr size_t QUEUE_LIMIT = 64;  // datagrams waiting toward one side before that side's peer is read no more

struct Outstanding {
    uint32_t op;
    uint32_t status;  // IOCTL: the control code; OPEN: the desired access
    uint32_t size;    // READ: buffer size; IOCTL: output buffer size
    Bytes body;
};

struct Side {
    int fd = -1;
    std::deque<Bytes> toSend;
};

struct Pair {
    Side library, driver;
    uint32_t refusal = 0;  // the answer to OPEN when nothing is relayed
    std::map<uint32_t, Outstanding> outstanding;  // OPEN under its own tag 0
};

Bytes linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size) {
    Bytes head(LINK_HEADER_SIZE);
    encodeLinkHeader(head.data(), LinkHeader{op, tag, status, size});
    return head;
}

}  // namespace

struct LinkRecorder::Impl {
    std::string upstream;
    std::string servedPath;   // the device's socket, removed at the end if it is still this one
    struct stat servedFile {};
    std::string failure;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread relay;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> written{0};
    std::atomic<size_t> reads{0};
    std::atomic<bool> traceOk{true};
    TraceWriter trace;
    Observer observer;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Pair>> pairs;

    void run();
    void record(TraceRecord record) {
        record.micros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        if (trace.append(record))
            ++written;
        else
            traceOk = false;
        if (observer) observer(record);
    }
    void fromLibrary(Pair& pair, Bytes datagram);
    void fromDriver(Pair& pair, Bytes datagram);
    void end(Pair& pair);
    static bool flush(Side& side);
};

void LinkRecorder::Impl::fromLibrary(Pair& pair, Bytes datagram) {
    if (datagram.size() >= LINK_HEADER_SIZE) {
        const LinkHeader header = decodeLinkHeader(datagram.data());
        const uint32_t op = header.op, tag = header.tag;
        if (op == OP_READ) ++reads;
        if (op == OP_READ || op == OP_WRITE || op == OP_IOCTL || op == OP_OPEN)
            pair.outstanding[op == OP_OPEN ? 0 : tag] =
                Outstanding{op, header.status, header.size, Bytes(datagram.begin() + LINK_HEADER_SIZE, datagram.end())};
        if (op == OP_OPEN && pair.driver.fd < 0) {
            pair.outstanding.erase(0);
            record(TraceRecord{TraceRecord::Open, pair.refusal, header.status, 0, {}, 0, {}});
            pair.library.toSend.push_back(linkHeader(OP_COMPLETE, tag, pair.refusal, 0));
            return;
        }
    }
    // The proxy relays datagrams on its two sockets only: an OPEN goes on without the body
    // that asks the driver for shared rings, so both sides stay on the socket.
    if (datagram.size() > LINK_HEADER_SIZE && decodeLinkHeader(datagram.data()).op == OP_OPEN)
        datagram.resize(LINK_HEADER_SIZE);
    if (pair.driver.fd >= 0) pair.driver.toSend.push_back(std::move(datagram));
}

void LinkRecorder::Impl::fromDriver(Pair& pair, Bytes datagram) {
    const LinkHeader header = datagram.size() >= LINK_HEADER_SIZE ? decodeLinkHeader(datagram.data()) : LinkHeader{};
    if (header.op == OP_COMPLETE) {
        const uint32_t tag = header.tag, status = header.status, count = header.size;
        auto found = pair.outstanding.find(tag);
        if (found != pair.outstanding.end()) {
            Outstanding& request = found->second;
            Bytes returned(datagram.begin() + LINK_HEADER_SIZE, datagram.end());
            TraceRecord entry;
            entry.status = status;
            switch (request.op) {
            case OP_OPEN:
                entry.kind = TraceRecord::Open;
                entry.detail = request.status;
                break;
            case OP_READ:
                entry.kind = TraceRecord::Batch;
                entry.detail = request.size;
                entry.data = std::move(returned);
                break;
            case OP_WRITE:
                entry.kind = TraceRecord::Write;
                entry.detail = count;
                entry.data = std::move(request.body);
                break;
            default:
                entry.kind = TraceRecord::Control;
                entry.detail = request.status;
                entry.outputSize = request.size;
                entry.data = std::move(request.body);
                entry.output = std::move(returned);
                break;
            }
            pair.outstanding.erase(found);
            record(std::move(entry));
        }
    }
    pair.library.toSend.push_back(std::move(datagram));
}

void LinkRecorder::Impl::end(Pair& pair) {
    for (Side* side : {&pair.library, &pair.driver})
        if (side->fd >= 0) {
            close(side->fd);
            side->fd = -1;
        }
    record(TraceRecord{TraceRecord::Close, 0, 0, 0, {}, 0, {}});
}

// Sends what waits toward one side; false when the side is gone.
bool LinkRecorder::Impl::flush(Side& side) {
    while (!side.toSend.empty()) {
        const Bytes& next = side.toSend.front();
        ssize_t sent = send(side.fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (sent < 0) return false;
        side.toSend.pop_front();
    }
    return true;
}

void LinkRecorder::Impl::run() {
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        std::vector<pollfd> watched{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        std::vector<std::pair<Pair*, Side*>> order;
        for (auto& pair : pairs)
            for (Side* side : {&pair->library, &pair->driver}) {
                if (side->fd < 0) continue;
                Side& other = side == &pair->library ? pair->driver : pair->library;
                short events = side->toSend.empty() ? 0 : POLLOUT;
                if (other.toSend.size() < QUEUE_LIMIT) events |= POLLIN;
                watched.push_back({side->fd, events, 0});
                order.emplace_back(pair.get(), side);
            }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents != 0 && stopping) return;
        if (watched[1].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                sizeLinkBuffers(fd);
                auto pair = std::make_unique<Pair>();
                pair->library.fd = fd;
                // The relay opens the driver as this process: only this user's programs may
                // use it, as the driver would check for itself.
                ucred peer{};
                socklen_t length = sizeof peer;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
                    pair->refusal = ACCESS_DENIED;
                } else {
                    pair->driver.fd = deviceSocket(upstream, false);
                    if (pair->driver.fd < 0) pair->refusal = FILE_NOT_FOUND;
                }
                pairs.push_back(std::move(pair));
            }
        }
        for (size_t i = 0; i < order.size(); ++i) {
            auto [pair, side] = order[i];
            short revents = watched[i + 2].revents;
            if (side->fd < 0 || revents == 0) continue;
            bool fromLibrarySide = side == &pair->library;
            bool gone = false;
            if (revents & POLLOUT) gone = !flush(*side);
            if (!gone && (revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = recv(side->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    Bytes datagram(buffer.begin(), buffer.begin() + got);
                    if (fromLibrarySide)
                        fromLibrary(*pair, std::move(datagram));
                    else
                        fromDriver(*pair, std::move(datagram));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    gone = true;
                }
            }
            // A side that hung up ends its pair; the other side sees the hang-up as the end.
            if (gone) end(*pair);
        }
        // Send at once what just arrived; a full socket waits for POLLOUT.
        for (auto& pair : pairs) {
            if (pair->library.fd < 0) continue;
            if (!flush(pair->library) || (pair->driver.fd >= 0 && !flush(pair->driver))) end(*pair);
        }
        for (size_t i = 0; i < pairs.size();)
            if (pairs[i]->library.fd < 0)
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
    }
}

LinkRecorder::LinkRecorder(const std::string& served, const std::string& upstream, const std::string& tracePath,
                           Observer observer)
    : impl_(std::make_unique<Impl>()) {
    impl_->upstream = upstream;
    impl_->observer = std::move(observer);
    std::string why;
    if (!impl_->trace.open(tracePath, &why)) {
        impl_->failure = "cannot write " + tracePath + ": " + why;
        return;
    }
    const std::string path = deviceFolder() + "/" + served;
    int fd = deviceSocket(served, true);
    if (fd < 0) {
        impl_->failure = "cannot serve the device " + path;
        return;
    }
    if (pipe2(impl_->wake, O_CLOEXEC) != 0 || lstat(path.c_str(), &impl_->servedFile) != 0) {
        impl_->failure = std::string("cannot serve the device: ") + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return;
    }
    impl_->servedPath = path;
    impl_->listenFd = fd;
    impl_->relay = std::thread([impl = impl_.get()] { impl->run(); });
}

LinkRecorder::~LinkRecorder() {
    if (impl_->relay.joinable()) {
        impl_->stopping = true;
        char one = 1;
        while (write(impl_->wake[1], &one, 1) < 0 && errno == EINTR) {
        }
        impl_->relay.join();
    }
    for (auto& pair : impl_->pairs)
        if (pair->library.fd >= 0) impl_->end(*pair);
    for (int fd : {impl_->listenFd, impl_->wake[0], impl_->wake[1]})
        if (fd >= 0) close(fd);
    // The device goes with the proxy, but not one that a later recorder bound under the name.
    struct stat now {};
    if (!impl_->servedPath.empty() && lstat(impl_->servedPath.c_str(), &now) == 0 &&
        now.st_dev == impl_->servedFile.st_dev && now.st_ino == impl_->servedFile.st_ino)
        unlink(impl_->servedPath.c_str());
    impl_->trace.close();
}

bool LinkRecorder::serving() const { return impl_->listenFd >= 0; }

const std::string& LinkRecorder::failure() const { return impl_->failure; }

bool LinkRecorder::upstreamReachable() const {
    int fd = deviceSocket(impl_->upstream, false);
    if (fd < 0) return false;
    close(fd);
    return true;
}

size_t LinkRecorder::records() const { return impl_->written; }
size_t LinkRecorder::readsRelayed() const { return impl_->reads; }
bool LinkRecorder::traceOk() const { return impl_->traceOk; }

}  // namespace zorvtest
