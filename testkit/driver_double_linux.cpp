// The driver double on Linux: a listening SOCK_SEQPACKET socket at <root>/devices/<Name>, one
// thread that accepts, and one per connection that speaks the device link on the socket or on
// the shared rings (docs/device-link.md). Replies go out under the double's lock from whichever
// thread decides them.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "device_path_linux.h"
#include "driver_double.h"
#include "link_end_linux.h"
#include "link/datagram.h"

namespace zorvtest {

namespace {

using namespace zorvlink;

constexpr uint32_t ABORTED = 995;
constexpr uint32_t INVALID_FUNCTION = 1;
// How often a connection's thread looks whether the double is frozen while nothing comes.
constexpr std::chrono::milliseconds FREEZE_CHECK{20};

struct Connection {
    explicit Connection(int fd) : link(fd) {}
    LinkEnd link;
    std::thread serving;
    bool live = true;  // not yet hung up and forgotten
};

void reply(Connection* connection, uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const Bytes& body = {}) {
    connection->link.send(LinkHeader{op, tag, status, size}, body);
}

struct Held {
    Connection* connection;
    uint32_t tag;
    uint32_t size;     // read: buffer size; write: bytes written; query: output size
    size_t request;    // index into requests (writes, queries)
    Bytes input;       // query input
};

struct Batch {
    Bytes bytes;
    bool reported;
    uint32_t reportedCount;
};

// queueBatchAfterWrite: armed once a write of afterCode has been answered.
struct LastMoment {
    uint32_t afterCode;
    Bytes bytes;
    bool armed;
};

}  // namespace

struct DriverDouble::Impl {
    std::string path;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread service;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::vector<std::unique_ptr<Connection>> connections;
    uint32_t openAnswer = 0;
    Bytes lastOpen;
    bool offerRings = true;
    bool takePosted = false;
    std::deque<Batch> batches;
    std::deque<LastMoment> lastMoment;
    bool readsPendFirst = false;
    std::deque<Held> reads, writes, queries;
    size_t readsReceived = 0, readsCancelled = 0, writesCancelled = 0;
    std::vector<RecordedRequest> requests;
    WriteRule standing;
    std::deque<WriteRule> once;
    AddressAnswer address;
    std::deque<AddressAnswer> onceAddress;
    OwnerAnswer owner;
    std::deque<OwnerAnswer> onceOwner;
    bool frozen = false;
    size_t stopped = 0;  // connection threads that stopped for the freeze

    void run();
    void serve(Connection* connection);
    size_t liveConnections() const {
        return size_t(std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->live; }));
    }
    void handle(Connection* connection, const unsigned char* data, size_t size);
    void completeRead(const Held& read, Batch batch);
    void answerOwner(Connection* connection, uint32_t tag, uint32_t outputSize, const Bytes& input);
    void completeWrite(const Held& write, const WriteRule& outcome);
    void serveReads();
    void handOverArmed();
    // A write of `code` was answered (or, posted, taken).
    void armLastMoment(uint32_t code);
    void forget(Connection* connection);
    void notify() { changed.notify_all(); }
    template <class Predicate>
    bool waitFor(std::chrono::milliseconds limit, Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, predicate);
    }
};

void DriverDouble::Impl::completeRead(const Held& read, Batch batch) {
    uint32_t size = static_cast<uint32_t>(std::min<size_t>(batch.bytes.size(), read.size));
    batch.bytes.resize(size);
    reply(read.connection, OP_COMPLETE, read.tag, 0, batch.reported ? batch.reportedCount : size,
          batch.bytes);
}

void DriverDouble::Impl::completeWrite(const Held& write, const WriteRule& outcome) {
    switch (outcome.action) {
    case WriteRule::Accept:
    case WriteRule::Pend:
    case WriteRule::Silent:
        reply(write.connection, OP_COMPLETE, write.tag, 0, outcome.count != 0 ? outcome.count : write.size);
        break;
    case WriteRule::AcceptZero:
        reply(write.connection, OP_COMPLETE, write.tag, 0, 0);
        break;
    case WriteRule::Fail:
        reply(write.connection, OP_COMPLETE, write.tag, outcome.error, 0);
        break;
    }
}

void DriverDouble::Impl::answerOwner(Connection* connection, uint32_t tag, uint32_t outputSize, const Bytes& input) {
    OwnerAnswer answer = owner;
    if (!onceOwner.empty()) {
        answer = onceOwner.front();
        onceOwner.pop_front();
    }
    switch (answer.mode) {
    case OwnerAnswer::Fill: {
        Bytes out(16 + OWNER_RECORD_BYTES, 0);
        std::copy_n(input.begin(), std::min<size_t>(input.size(), 16), out.begin());
        putU32(out.data() + 12, OWNER_RECORD_BYTES);
        std::copy_n(answer.record.begin(), std::min<size_t>(answer.record.size(), OWNER_RECORD_BYTES), out.begin() + 16);
        out.resize(std::min<size_t>(out.size(), outputSize));
        reply(connection, OP_COMPLETE, tag, 0, static_cast<uint32_t>(out.size()), out);
        break;
    }
    case OwnerAnswer::Fail: reply(connection, OP_COMPLETE, tag, answer.error, 0); break;
    case OwnerAnswer::Pend:
        reply(connection, OP_PENDING, tag, 0, 0);
        queries.push_back(Held{connection, tag, outputSize, requests.size() - 1, input});
        break;
    }
}

void DriverDouble::Impl::serveReads() {
    while (!batches.empty() && !reads.empty()) {
        completeRead(reads.front(), std::move(batches.front()));
        reads.pop_front();
        batches.pop_front();
    }
}

void DriverDouble::Impl::handOverArmed() {
    while (!lastMoment.empty() && lastMoment.front().armed) {
        Batch batch{std::move(lastMoment.front().bytes), false, 0};
        lastMoment.pop_front();
        if (reads.empty()) {
            batches.push_back(std::move(batch));
            continue;
        }
        completeRead(reads.front(), std::move(batch));
        reads.pop_front();
    }
}

void DriverDouble::Impl::armLastMoment(uint32_t code) {
    for (LastMoment& held : lastMoment)
        if (!held.armed && held.afterCode == code) {
            held.armed = true;
            return;
        }
}

void DriverDouble::Impl::forget(Connection* connection) {
    auto mine = [connection](const Held& held) { return held.connection == connection; };
    for (auto* queue : {&reads, &writes, &queries})
        queue->erase(std::remove_if(queue->begin(), queue->end(), mine), queue->end());
    connection->live = false;
}

void DriverDouble::Impl::handle(Connection* connection, const unsigned char* data, size_t size) {
    if (size < LINK_HEADER_SIZE) return;
    const LinkHeader header = decodeLinkHeader(data);
    const uint32_t op = header.op, tag = header.tag, status = header.status, length = header.size;
    Bytes body(data + LINK_HEADER_SIZE, data + size);
    if (op == OP_WRITE || op == OP_IOCTL || op == OP_CANCEL) handOverArmed();
    switch (op) {
    case OP_OPEN:
        lastOpen.assign(data, data + size);
        connection->link.takePostedWrites(takePosted);
        connection->link.answerOpen(lastOpen, openAnswer, offerRings);
        break;
    case OP_READ:
        ++readsReceived;
        if (!batches.empty() && !readsPendFirst) {
            completeRead(Held{connection, tag, length, 0, {}}, std::move(batches.front()));
            batches.pop_front();
        } else {
            reply(connection, OP_PENDING, tag, 0, 0);
            reads.push_back(Held{connection, tag, length, 0, {}});
            serveReads();
        }
        break;
    case OP_WRITE: {
        RecordedRequest record;
        record.kind = RecordedRequest::Write;
        record.raw = body;
        record.message = decodeRequest(body);
        record.posted = connection->link.isPosted(data, size);
        requests.push_back(std::move(record));
        if (requests.back().posted) {
            // Accepted as it came, and answered never.
            armLastMoment(requests.back().message.code);
            break;
        }
        WriteRule rule = standing;
        if (!once.empty()) {
            rule = once.front();
            once.pop_front();
        }
        Held write{connection, tag, static_cast<uint32_t>(body.size()), requests.size() - 1, {}};
        if (rule.action == WriteRule::Pend) {
            reply(connection, OP_PENDING, tag, 0, 0);
            writes.push_back(write);
        } else if (rule.action == WriteRule::Silent) {
            // Held without a word: it is in no queue, so not even a CANCEL is answered.
        } else {
            if (rule.pendingFirst) reply(connection, OP_PENDING, tag, 0, 0);
            completeWrite(write, rule);
            armLastMoment(requests.back().message.code);
        }
        break;
    }
    case OP_IOCTL: {
        RecordedRequest record;
        record.kind = RecordedRequest::Ioctl;
        record.ioctlCode = status;
        record.outputSize = length;
        record.raw = body;
        requests.push_back(std::move(record));
        if (status == QUERY_OWNER) {
            answerOwner(connection, tag, length, body);
            break;
        }
        if (status != QUERY_TCP_ADDRESS) {
            reply(connection, OP_COMPLETE, tag, INVALID_FUNCTION, 0);
            break;
        }
        AddressAnswer answer = address;
        if (!onceAddress.empty()) {
            answer = onceAddress.front();
            onceAddress.pop_front();
        }
        switch (answer.mode) {
        case AddressAnswer::Fill: {
            Bytes out(16 + answer.address.size(), 0);
            std::copy_n(body.begin(), std::min<size_t>(body.size(), 16), out.begin());
            std::copy(answer.address.begin(), answer.address.end(), out.begin() + 16);
            out.resize(std::min<size_t>(out.size(), length));
            reply(connection, OP_COMPLETE, tag, 0, static_cast<uint32_t>(out.size()), out);
            break;
        }
        case AddressAnswer::NoBytes:
            reply(connection, OP_COMPLETE, tag, 0, 0);
            break;
        case AddressAnswer::Fail:
            reply(connection, OP_COMPLETE, tag, answer.error, 0);
            break;
        case AddressAnswer::Pend:
            reply(connection, OP_PENDING, tag, 0, 0);
            queries.push_back(Held{connection, tag, length, requests.size() - 1, body});
            break;
        }
        break;
    }
    case OP_CANCEL: {
        auto match = [&](const Held& held) { return held.connection == connection && held.tag == tag; };
        for (auto* queue : {&reads, &writes, &queries}) {
            auto found = std::find_if(queue->begin(), queue->end(), match);
            if (found == queue->end()) continue;
            reply(connection, OP_COMPLETE, tag, ABORTED, 0);
            if (queue == &reads) ++readsCancelled;
            if (queue == &writes) ++writesCancelled;
            if (queue != &reads) requests[found->request].cancelled = true;
            queue->erase(found);
            break;
        }
        break;
    }
    default:
        break;
    }
}

void DriverDouble::Impl::serve(Connection* connection) {
    Bytes datagram;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (frozen) {
                ++stopped;
                notify();
                changed.wait(lock, [&] { return !frozen || connection->link.hungUp(); });
                --stopped;
            }
        }
        const LinkEnd::Received got = connection->link.receive(&datagram, FREEZE_CHECK);
        std::lock_guard<std::mutex> lock(mutex);
        if (got == LinkEnd::Received::TimedOut) continue;
        if (got != LinkEnd::Received::Datagram) {
            forget(connection);
            notify();
            return;
        }
        handle(connection, datagram.data(), datagram.size());
        notify();
    }
}

void DriverDouble::Impl::run() {
    for (;;) {
        pollfd watched[2] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
        }
        if ((watched[1].revents & POLLIN) == 0) continue;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (frozen) {  // a stopped driver accepts nothing either: connects wait in the backlog
                lock.unlock();
                std::this_thread::sleep_for(FREEZE_CHECK);
                continue;
            }
        }
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        sizeLinkBuffers(fd);
        std::vector<std::unique_ptr<Connection>> ended;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Connections that ended are joined here, outside the lock their threads last took.
            auto live = std::partition(connections.begin(), connections.end(), [](const auto& c) { return c->live; });
            std::move(live, connections.end(), std::back_inserter(ended));
            connections.erase(live, connections.end());
            connections.push_back(std::make_unique<Connection>(fd));
            Connection* served = connections.back().get();
            try {
                served->serving = std::thread([this, served] { serve(served); });
            } catch (const std::system_error&) {
                connections.pop_back();  // no thread to serve it: it closes, and the open fails
            }
            notify();
        }
        for (auto& connection : ended) connection->serving.join();
    }
}

DriverDouble::DriverDouble(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->path = deviceFolder() + "/" + name;
    int fd = deviceSocket(name, true);
    if (fd < 0) return;
    if (pipe2(impl_->wake, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    impl_->listenFd = fd;
    impl_->service = std::thread([impl = impl_.get()] { impl->run(); });
}

DriverDouble::~DriverDouble() {
    if (impl_->service.joinable()) {
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->stopping = true;
        }
        char one = 1;
        while (write(impl_->wake[1], &one, 1) < 0 && errno == EINTR) {
        }
        impl_->service.join();
    }
    // With the accepting thread gone the list no longer changes; a connection's thread may hold
    // the lock while it waits for room to reply, so the hang-up that ends that wait is made
    // without it.
    for (auto& c : impl_->connections) c->link.hangUp();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->notify();  // a frozen connection's thread wakes for the hang-up
    }
    for (auto& c : impl_->connections) c->serving.join();
    impl_->connections.clear();
    for (int fd : {impl_->listenFd, impl_->wake[0], impl_->wake[1]})
        if (fd >= 0) close(fd);
    if (impl_->listenFd >= 0) unlink(impl_->path.c_str());
}

bool DriverDouble::serving() const { return impl_->listenFd >= 0; }

void DriverDouble::setOpenAnswer(uint32_t error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->openAnswer = error;
}

size_t DriverDouble::openConnections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->liveConnections();
}

Bytes DriverDouble::lastOpen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lastOpen;
}

void DriverDouble::queueBatch(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->batches.push_back(Batch{bytes, false, 0});
    impl_->serveReads();
    impl_->notify();
}

void DriverDouble::queueBatch(const Bytes& bytes, uint32_t reportedCount) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->batches.push_back(Batch{bytes, true, reportedCount});
    impl_->serveReads();
    impl_->notify();
}

void DriverDouble::queueBatchAfterWrite(uint32_t afterCode, const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lastMoment.push_back(LastMoment{afterCode, bytes, false});
}

void DriverDouble::offerSharedRings(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->offerRings = on;
}

void DriverDouble::takePostedWrites(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->takePosted = on;
}

void DriverDouble::setReadsPendFirst(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->readsPendFirst = on;
}

size_t DriverDouble::readsReceived() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->readsReceived;
}
size_t DriverDouble::readsWaiting() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->reads.size();
}
size_t DriverDouble::readsCancelled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->readsCancelled;
}
bool DriverDouble::waitForReadsWaiting(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(limit, [&] { return impl_->reads.size() >= count; });
}
bool DriverDouble::waitForReadsReceived(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(limit, [&] { return impl_->readsReceived >= count; });
}

std::vector<RecordedRequest> DriverDouble::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}
size_t DriverDouble::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}
bool DriverDouble::waitForRequests(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(limit, [&] { return impl_->requests.size() >= count; });
}

void DriverDouble::setWriteRule(const WriteRule& standing) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->standing = standing;
}
void DriverDouble::queueWriteRule(const WriteRule& once) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->once.push_back(once);
}
size_t DriverDouble::writesPending() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->writes.size();
}
bool DriverDouble::waitForWritesPending(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(limit, [&] { return impl_->writes.size() >= count; });
}
bool DriverDouble::releaseWrite(const WriteRule& outcome) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->writes.empty()) return false;
    impl_->completeWrite(impl_->writes.front(), outcome);
    impl_->writes.pop_front();
    impl_->notify();
    return true;
}
size_t DriverDouble::writesCancelled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->writesCancelled;
}

void DriverDouble::setOwnerAnswer(const OwnerAnswer& standing) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->owner = standing;
}

void DriverDouble::queueOwnerAnswer(const OwnerAnswer& once) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->onceOwner.push_back(once);
}

void DriverDouble::setAddressAnswer(const AddressAnswer& standing) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->address = standing;
}
void DriverDouble::queueAddressAnswer(const AddressAnswer& once) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->onceAddress.push_back(once);
}
size_t DriverDouble::queriesPending() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->queries.size();
}
bool DriverDouble::waitForQueriesPending(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(limit, [&] { return impl_->queries.size() >= count; });
}

void DriverDouble::dropConnections() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    for (auto& c : impl_->connections) c->link.hangUp();
    impl_->frozen = false;
    impl_->notify();
    impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->liveConnections() == 0; });
}

bool DriverDouble::freeze() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->frozen = true;
    return impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return impl_->stopped == impl_->liveConnections();
    });
}

bool DriverDouble::fillRequestRings() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->frozen) return false;
    bool filled = false;
    for (auto& c : impl_->connections) {
        RingLink* rings = c->live ? c->link.rings() : nullptr;
        if (rings == nullptr) continue;
        const size_t bytes = region::bytes(rings->ringBytes());
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, rings->fds()[LINK_FD_REGION], 0);
        if (mapped == MAP_FAILED) continue;
        auto* base = static_cast<unsigned char*>(mapped);
        auto* head = reinterpret_cast<uint64_t*>(base + region::REQUEST_HEAD);
        auto* tail = reinterpret_cast<uint64_t*>(base + region::REQUEST_TAIL);
        // The library writes no more once the ring is full; a record it wrote in between is
        // caught by looking at the head again.
        uint64_t written;
        do {
            written = __atomic_load_n(head, __ATOMIC_SEQ_CST);
            __atomic_store_n(tail, written - rings->ringBytes(), __ATOMIC_SEQ_CST);
        } while (__atomic_load_n(head, __ATOMIC_SEQ_CST) != written);
        munmap(mapped, bytes);
        filled = true;
    }
    return filled;
}

}  // namespace zorvtest
