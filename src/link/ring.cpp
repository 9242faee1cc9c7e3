#include "link/ring.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvlink {

namespace {

// The control words live in memory the other process writes; they are only ever accessed
// atomically, and in one total order, which the sleeping protocol relies on.
uint64_t load64(const unsigned char* at) {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_SEQ_CST);
}
void store64(unsigned char* at, uint64_t value) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(at), value, __ATOMIC_SEQ_CST);
}

}  // namespace

// ------------------------------------------------------------------------------ RingWriter

bool RingWriter::freeBytes(uint64_t* free) const {
    const uint64_t used = written_ - load64(tail_);
    if (used > capacity_ || (used & 7) != 0) return false;
    *free = capacity_ - used;
    return true;
}

bool RingWriter::roomFor(size_t datagramBytes) const {
    uint64_t free;
    return datagramBytes <= LINK_MAX_DATAGRAM && freeBytes(&free) && recordBytes(datagramBytes) <= free;
}

void RingWriter::copyIn(uint64_t at, const void* from, size_t bytes) {
    const size_t start = size_t(at & (capacity_ - 1));
    const size_t first = bytes < capacity_ - start ? bytes : capacity_ - start;
    if (first > 0) std::memcpy(data_ + start, from, first);
    if (bytes > first) std::memcpy(data_, static_cast<const unsigned char*>(from) + first, bytes - first);
}

RingPut RingWriter::put(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
    // Each part is bounded first, so that their sum cannot wrap.
    if (firstBytes > LINK_MAX_DATAGRAM || secondBytes > LINK_MAX_DATAGRAM - firstBytes)
        return RingPut::TooBig;
    const size_t length = firstBytes + secondBytes;
    if (recordBytes(length) > capacity_) return RingPut::TooBig;
    uint64_t free;
    if (!freeBytes(&free)) return RingPut::Broken;
    const size_t record = recordBytes(length);
    if (record > free) return RingPut::Full;
    unsigned char prefix[RECORD_PREFIX] = {};
    putU32(prefix, uint32_t(length));
    copyIn(written_, prefix, RECORD_PREFIX);
    if (firstBytes > 0) copyIn(written_ + RECORD_PREFIX, first, firstBytes);
    if (secondBytes > 0) copyIn(written_ + RECORD_PREFIX + firstBytes, second, secondBytes);
    written_ += record;
    store64(head_, written_);  // publishes the record: everything above is ordered before it
    return RingPut::Done;
}

// ------------------------------------------------------------------------------ RingReader

bool RingReader::hasData() const { return load64(head_) != taken_.load(std::memory_order_relaxed); }

RingNext RingReader::next(uint32_t* length) {
    found_ = false;
    const uint64_t taken = taken_.load(std::memory_order_relaxed);
    const uint64_t available = load64(head_) - taken;
    if (available == 0) return RingNext::Empty;
    if (available > capacity_ || (available & 7) != 0) return RingNext::Broken;
    // Records start at multiples of 8, so the prefix never wraps.
    const unsigned char* prefix = data_ + size_t(taken & (capacity_ - 1));
    const uint32_t found = __atomic_load_n(reinterpret_cast<const uint32_t*>(prefix), __ATOMIC_RELAXED);
    const uint32_t value = getU32(reinterpret_cast<const unsigned char*>(&found));
    if (value > LINK_MAX_DATAGRAM || recordBytes(value) > available) return RingNext::Broken;
    current_ = value;
    found_ = true;
    *length = value;
    return RingNext::Ready;
}

void RingReader::copy(size_t offset, void* to, size_t bytes) const {
    if (!found_ || offset > current_ || bytes > current_ - offset) return;  // beyond the datagram: nothing
    const size_t start = size_t((taken_.load(std::memory_order_relaxed) + RECORD_PREFIX + offset) & (capacity_ - 1));
    const size_t first = bytes < capacity_ - start ? bytes : capacity_ - start;
    if (first > 0) std::memcpy(to, data_ + start, first);
    if (bytes > first) std::memcpy(static_cast<unsigned char*>(to) + first, data_, bytes - first);
}

void RingReader::pop() {
    // A second pop, or one after Empty or Broken, would step into the middle of a record.
    if (!found_) return;
    const uint64_t taken = taken_.load(std::memory_order_relaxed) + recordBytes(current_);
    taken_.store(taken, std::memory_order_relaxed);
    current_ = 0;
    found_ = false;
    store64(tail_, taken);
}

// ------------------------------------------------------------------------------ RingLink

RingLink::RingLink(Side side, unsigned char* base, uint32_t ringBytes, const int fds[LINK_FD_COUNT])
    : side_(side),
      base_(base),
      ringBytes_(ringBytes),
      out_(RingPlace::of(base, ringBytes, side == Side::Library)),
      in_(RingPlace::of(base, ringBytes, side != Side::Library)) {
    for (int i = 0; i < LINK_FD_COUNT; ++i) fds_[i] = fds[i];
}

RingLink::~RingLink() {
    munmap(base_, region::bytes(ringBytes_));
    for (int fd : fds_) ::close(fd);
}

RingLink* RingLink::create(uint32_t ringBytes) {
    if (!validRingBytes(ringBytes)) {
        errno = EINVAL;
        return nullptr;
    }
    int fds[LINK_FD_COUNT] = {-1, -1, -1};
    auto fail = [&] {
        int error = errno;
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        errno = error;
        return nullptr;
    };
    const size_t bytes = region::bytes(ringBytes);
    fds[LINK_FD_REGION] = memfd_create("zorv-link", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fds[LINK_FD_REGION] < 0 || ftruncate(fds[LINK_FD_REGION], off_t(bytes)) != 0 ||
        fcntl(fds[LINK_FD_REGION], F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return fail();
    fds[LINK_FD_WAKE_LIBRARY] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fds[LINK_FD_WAKE_DRIVER] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fds[LINK_FD_WAKE_LIBRARY] < 0 || fds[LINK_FD_WAKE_DRIVER] < 0) return fail();
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[LINK_FD_REGION], 0);
    if (base == MAP_FAILED) return fail();
    RingLink* link = new (std::nothrow) RingLink(Side::Driver, static_cast<unsigned char*>(base), ringBytes, fds);
    if (link == nullptr) {
        munmap(base, bytes);
        errno = ENOMEM;
        return fail();
    }
    return link;
}

RingLink* RingLink::attach(const int fds[LINK_FD_COUNT], uint32_t ringBytes) {
    auto fail = [&](int error) {
        for (int i = 0; i < LINK_FD_COUNT; ++i)
            if (fds[i] >= 0) ::close(fds[i]);
        errno = error;
        return nullptr;
    };
    for (int i = 0; i < LINK_FD_COUNT; ++i)
        if (fds[i] < 0) return fail(EINVAL);
    if (!validRingBytes(ringBytes)) return fail(EINVAL);
    const size_t bytes = region::bytes(ringBytes);
    struct stat info {};
    const int seals = fcntl(fds[LINK_FD_REGION], F_GET_SEALS);
    if (fstat(fds[LINK_FD_REGION], &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        size_t(info.st_size) != bytes || seals < 0 || (seals & F_SEAL_SHRINK) == 0)
        return fail(EINVAL);
    // Our waits and wake-ups must never block on a descriptor the driver chose.
    for (int i : {LINK_FD_WAKE_LIBRARY, LINK_FD_WAKE_DRIVER}) {
        int flags = fcntl(fds[i], F_GETFL);
        if (flags < 0 || fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0) return fail(EINVAL);
    }
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[LINK_FD_REGION], 0);
    if (base == MAP_FAILED) return fail(errno == ENOMEM ? ENOMEM : EINVAL);
    RingLink* link = new (std::nothrow) RingLink(Side::Library, static_cast<unsigned char*>(base), ringBytes, fds);
    if (link == nullptr) {
        munmap(base, bytes);
        return fail(ENOMEM);
    }
    return link;
}

void RingLink::flag(unsigned char* at, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_SEQ_CST);
}

void RingLink::awake() {
    flag(own(region::LIBRARY_ASLEEP), 0);
    flag(own(region::LIBRARY_ROOM), 0);
    uint64_t count;
    ssize_t drained = read(wakeFd(), &count, sizeof count);
    (void)drained;
}

void RingLink::wakePeerIf(unsigned char* peerFlag) {
    if (__atomic_load_n(reinterpret_cast<uint32_t*>(peerFlag), __ATOMIC_SEQ_CST) == 0) return;
    if (__atomic_exchange_n(reinterpret_cast<uint32_t*>(peerFlag), 0, __ATOMIC_SEQ_CST) == 0) return;
    uint64_t one = 1;
    const int fd = fds_[side_ == Side::Library ? LINK_FD_WAKE_DRIVER : LINK_FD_WAKE_LIBRARY];
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
}

RingPut RingLink::send(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
    const RingPut put = out_.put(first, firstBytes, second, secondBytes);
    if (put == RingPut::Done) written();
    return put;
}

RingNext RingLink::take(void* buffer, size_t capacity, uint32_t* length) {
    const RingNext next = in_.next(length);
    if (next != RingNext::Ready) return next;
    const size_t bytes = *length < capacity ? *length : capacity;
    if (bytes > 0) in_.copy(0, buffer, bytes);
    pop();
    return RingNext::Ready;
}

bool RingLink::maySleep() {
    sleeping();
    return !in_.hasData();
}

void RingLink::sleepingAlready() {
    sleeping();
    if (!in_.hasData()) return;
    const uint64_t one = 1;
    ssize_t written = write(wakeFd(), &one, sizeof one);
    (void)written;
}

bool RingLink::mayWaitForRoom(size_t datagramBytes) {
    waitingForRoom();
    return !out_.roomFor(datagramBytes);
}

namespace {

// A thread waiting for room looks at it again this often: the peer's wake-up may go to the
// eventfd's other sleeper, whose awake() clears the flag that asked for it.
constexpr int ROOM_RECHECK_MS = 2;
// The library's side looks again every millisecond instead of asking to be woken.
constexpr int LIBRARY_ROOM_RECHECK_MS = 1;

void pollFor(pollfd* entries, nfds_t count, int timeoutMs) {
    while (poll(entries, count, timeoutMs) < 0 && errno == EINTR) {
    }
}

}  // namespace

void RingLink::awaitData(int socket, int timeoutMs) {
    std::lock_guard<std::mutex> sleeper(dataSleeper_);
    if (maySleep()) {
        pollfd watched[2] = {{wakeFd(), POLLIN, 0}, {socket, POLLIN | POLLRDHUP, 0}};
        pollFor(watched, socket >= 0 ? 2 : 1, timeoutMs);
    }
    awake();
}

void RingLink::awaitRoom(size_t datagramBytes, int socket, int timeoutMs) {
    const int recheck = side_ == Side::Library ? LIBRARY_ROOM_RECHECK_MS : ROOM_RECHECK_MS;
    const int wait = timeoutMs < 0 || timeoutMs > recheck ? recheck : timeoutMs;
    if (side_ == Side::Library) {
        pollfd hangUp{socket, POLLRDHUP, 0};
        pollFor(&hangUp, socket >= 0 ? 1 : 0, wait);
        return;
    }
    if (!mayWaitForRoom(datagramBytes)) return;
    pollfd watched[2] = {{wakeFd(), POLLIN, 0}, {socket, POLLRDHUP, 0}};
    pollFor(watched, socket >= 0 ? 2 : 1, wait);
    // With nobody asleep for data the eventfd's count is this thread's to take; otherwise the
    // sleeper takes it when it wakes.
    std::unique_lock<std::mutex> noSleeper(dataSleeper_, std::try_to_lock);
    if (noSleeper.owns_lock() && (watched[0].revents & POLLIN) != 0) awake();
}

// ------------------------------------------------------------------------------ descriptors

bool sendWithDescriptors(int socket, const void* datagram, size_t bytes, const int* fds, int count, int* error) {
    if (count < 0 || count > 8) {
        *error = EINVAL;
        return false;
    }
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))] = {};
    iovec part{const_cast<void*>(datagram), bytes};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    for (;;) {
        if (sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        *error = errno;
        return false;
    }
}

bool sendRingOffer(int socket, uint32_t tag, uint32_t ringBytes, const int* fds, int count, int* error,
                   uint32_t features) {
    unsigned char answer[LINK_HEADER_SIZE + LINK_OPEN_ANSWER_SIZE];
    encodeLinkHeader(answer, LinkHeader{OP_COMPLETE, tag, 0, uint32_t(LINK_OPEN_ANSWER_SIZE)});
    putU32(answer + LINK_HEADER_SIZE, features | LINK_FEATURE_SHARED_RINGS);
    putU32(answer + LINK_HEADER_SIZE + 4, ringBytes);
    return sendWithDescriptors(socket, answer, sizeof answer, fds, count, error);
}

long receiveWithDescriptors(int socket, void* buffer, size_t bytes, int flags, int* fds, int room, int* received) {
    *received = 0;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(16 * sizeof(int))];
    iovec part{buffer, bytes};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (*received < room)
                fds[(*received)++] = fd;
            else
                ::close(fd);
        }
    }
    return got;
}

}  // namespace zorvlink
