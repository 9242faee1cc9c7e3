// The device link's shared-memory transport (docs/device-link.md, "Shared rings"): the same
// datagrams as on the socket, carried in two byte rings of one memory region that the driver
// makes and passes with its answer to OPEN. The socket stays open beside them: its hang-up is
// still the end of the connection, and it carries nothing else once the rings are in use.
//
// Either side's rings are written by the other process, so nothing read from the region is
// trusted: every position and length is checked before it is used, and a ring that breaks the
// rules is reported as Broken, which ends the connection. The region is sealed against
// shrinking, so that a mapping never outlives the memory behind it.
//
// The one definition of the rings' bytes and of the sleeping protocol around them, shared by the
// stand-in's device I/O, the Linux network driver, the test kit's driver double and the
// benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "link/datagram.h"

namespace zorvlink {

// The descriptors the driver passes with the COMPLETE that takes the rings (SCM_RIGHTS), in
// this order.
enum : int { LINK_FD_REGION = 0, LINK_FD_WAKE_LIBRARY = 1, LINK_FD_WAKE_DRIVER = 2, LINK_FD_COUNT = 3 };

// Each ring's size as drivers made here offer it, and the bounds a library accepts.
constexpr uint32_t LINK_RING_BYTES = 1u << 21;
constexpr uint32_t LINK_RING_MIN_BYTES = 1u << 18;
constexpr uint32_t LINK_RING_MAX_BYTES = 1u << 26;

// The region: a page of control words, then the ring of requests (library to driver), then the
// ring of replies (driver to library). Each word has a cache line of its own.
namespace region {
constexpr size_t LINE = 64;
constexpr size_t REQUEST_HEAD = 0 * LINE;  // u64: bytes ever written into the request ring
constexpr size_t REQUEST_TAIL = 1 * LINE;  // u64: bytes ever taken out of it
constexpr size_t REPLY_HEAD = 2 * LINE;
constexpr size_t REPLY_TAIL = 3 * LINE;
// u32 flags: a side that is about to sleep on its eventfd until the other side writes into its
// inbound ring says so in ASLEEP; one that waits for room in its outbound ring, in ROOM.
constexpr size_t LIBRARY_ASLEEP = 4 * LINE;
constexpr size_t LIBRARY_ROOM = 5 * LINE;
constexpr size_t DRIVER_ASLEEP = 6 * LINE;
constexpr size_t DRIVER_ROOM = 7 * LINE;
constexpr size_t CONTROL_BYTES = 4096;
constexpr size_t bytes(uint32_t ringBytes) { return CONTROL_BYTES + 2 * size_t(ringBytes); }
}  // namespace region

constexpr bool validRingBytes(uint32_t ringBytes) {
    return ringBytes >= LINK_RING_MIN_BYTES && ringBytes <= LINK_RING_MAX_BYTES &&
           (ringBytes & (ringBytes - 1)) == 0;
}

// A datagram in a ring is a record: its length as a u32, four zero bytes, the datagram, and
// padding to a multiple of 8. Records start at multiples of 8, so a length never wraps.
constexpr size_t RECORD_PREFIX = 8;
constexpr size_t recordBytes(size_t datagramBytes) { return (RECORD_PREFIX + datagramBytes + 7) & ~size_t(7); }

enum class RingPut { Done, Full, TooBig, Broken };

// Where one ring is: its head and tail words and its bytes, in a mapped region.
struct RingPlace {
    unsigned char* head;
    unsigned char* tail;
    unsigned char* data;
    uint32_t capacity;
    // The request ring (the library's to write) or the reply ring of the region at `base`.
    static RingPlace of(unsigned char* base, uint32_t ringBytes, bool requests) {
        if (requests) return {base + region::REQUEST_HEAD, base + region::REQUEST_TAIL, base + region::CONTROL_BYTES, ringBytes};
        return {base + region::REPLY_HEAD, base + region::REPLY_TAIL, base + region::CONTROL_BYTES + ringBytes, ringBytes};
    }
};
enum class RingNext { Empty, Ready, Broken };

// The writing end of one ring. Only one thread writes at a time.
class RingWriter {
public:
    explicit RingWriter(RingPlace place)
        : head_(place.head), tail_(place.tail), data_(place.data), capacity_(place.capacity) {}

    // One datagram made of two parts (header and body), published once whole. Full when it does
    // not fit now; TooBig when it never will; Broken when the reader's position is impossible.
    RingPut put(const void* first, size_t firstBytes, const void* second = nullptr, size_t secondBytes = 0);
    // Whether a datagram of this size would fit now (false also for Broken and TooBig).
    bool roomFor(size_t datagramBytes) const;

private:
    bool freeBytes(uint64_t* free) const;
    void copyIn(uint64_t at, const void* from, size_t bytes);

    unsigned char* head_ = nullptr;
    unsigned char* tail_ = nullptr;
    unsigned char* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint64_t written_ = 0;  // our own count: the shared head is never read back
};

// The reading end of one ring. Only one thread reads at a time; any thread may ask hasData().
class RingReader {
public:
    explicit RingReader(RingPlace place)
        : head_(place.head), tail_(place.tail), data_(place.data), capacity_(place.capacity) {}
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Whether anything was written that is not taken yet: two loads, for spinning on.
    bool hasData() const;
    // Looks at the next datagram; on Ready, *length is its size, at most LINK_MAX_DATAGRAM.
    RingNext next(uint32_t* length);
    // Copies `bytes` of the datagram `next` found, from `offset`; the caller keeps within its
    // length. The writer may change the bytes under the copy: they are data, never trusted.
    void copy(size_t offset, void* to, size_t bytes) const;
    // Takes the datagram `next` found off the ring; nothing when `next` found none since the
    // last pop.
    void pop();

private:
    unsigned char* head_ = nullptr;
    unsigned char* tail_ = nullptr;
    unsigned char* data_ = nullptr;
    uint32_t capacity_ = 0;
    // Our own count, so the shared tail is never read back; atomic for hasData() from others.
    std::atomic<uint64_t> taken_{0};
    uint32_t current_ = 0;  // the length `next` found
    bool found_ = false;    // whether `next` found one that is not popped yet
};

// One side's view of a mapped region: its rings, its flags, and the two eventfds.
class RingLink {
public:
    enum class Side { Library, Driver };

    // The driver's side: makes a sealed region of `ringBytes` per ring and the two eventfds.
    // Null with errno set when the system has no room for them.
    static RingLink* create(uint32_t ringBytes = LINK_RING_BYTES);
    // The library's side: checks and maps what the driver passed, and owns the three
    // descriptors from here on (also when it fails). Null when they are not a region of that
    // size, sealed against shrinking (errno EINVAL), or when there is no memory to map them
    // (ENOMEM).
    static RingLink* attach(const int fds[LINK_FD_COUNT], uint32_t ringBytes);
    ~RingLink();
    RingLink(const RingLink&) = delete;
    RingLink& operator=(const RingLink&) = delete;

    RingWriter& out() { return out_; }
    RingReader& in() { return in_; }
    uint32_t ringBytes() const { return ringBytes_; }
    // The descriptors, as they are passed (the driver's side sends them with its answer).
    const int* fds() const { return fds_; }
    // The eventfd this side sleeps on.
    int wakeFd() const { return fds_[side_ == Side::Library ? LINK_FD_WAKE_LIBRARY : LINK_FD_WAKE_DRIVER]; }

    // The sleeping protocol. A reader about to sleep calls sleeping(), looks at its ring once
    // more, and sleeps on wakeFd() only if it is still empty; a writer calls written() after
    // every put, so a sleeping reader is woken, and a reader calls taken() after every pop, so
    // a writer waiting for room is. A wait ends with awake(), which also drains the eventfd.
    void sleeping() { flag(own(region::LIBRARY_ASLEEP), 1); }
    // Nobody on this side sleeps for the inbound ring any more: the peer need not wake it. The
    // eventfd is left as it is, for whoever sleeps next.
    void notSleeping() { flag(own(region::LIBRARY_ASLEEP), 0); }
    void waitingForRoom() { flag(own(region::LIBRARY_ROOM), 1); }
    void awake();
    void written() { wakePeerIf(peer(region::LIBRARY_ASLEEP)); }
    void taken() { wakePeerIf(peer(region::LIBRARY_ROOM)); }
    Side side() const { return side_; }

    // The protocol's steps, for every end of the link. Writing: send() puts one datagram into
    // the outbound ring and wakes the peer if it sleeps. Reading: take() copies the next one out
    // (or next() on in() and pop() here, to copy it in pieces) and gives its room back, waking
    // a peer that waits for it.
    RingPut send(const void* first, size_t firstBytes, const void* second = nullptr, size_t secondBytes = 0);
    // On Ready, *length is the datagram's length and its first min(length, capacity) bytes are
    // in `buffer`; the datagram is off the ring either way.
    RingNext take(void* buffer, size_t capacity, uint32_t* length);
    void pop() {
        in_.pop();
        taken();
    }
    // Before a sleep on wakeFd() for the inbound ring: says so, then looks at the ring once more.
    // True when it is still empty (sleep now, and call awake() after); false when a datagram came
    // meanwhile (do not sleep). Either way the flag stays set until awake(): only the thread that
    // owns the eventfd now may clear it, or a sleeper that came since would lose its wake-up.
    bool maySleep();
    // For a thread that may already sleep on wakeFd() (in epoll, say): says it sleeps from now
    // on, and wakes it at once when a datagram is already there, which the peer may have
    // written before it could see the flag.
    void sleepingAlready();
    // Before a sleep for room in the outbound ring: says so, then looks at the room once more.
    // True when `datagramBytes` still do not fit.
    bool mayWaitForRoom(size_t datagramBytes);

    // The waits of a thread that sleeps in poll, with `socket` (the connection beside the rings,
    // -1 for none) watched for its hang-up; `timeoutMs` -1 waits as long as it takes. One thread
    // of a side at a time waits for data; any other may wait for room meanwhile.
    //
    // Until the inbound ring has a datagram, the socket has something to say (a hang-up, or a
    // datagram that should not be there), or the time is up.
    void awaitData(int socket, int timeoutMs);
    // Until `datagramBytes` may fit, the socket hangs up, or the time is up; at most a few
    // milliseconds, so the caller looks at the room again. The library's side does not sleep
    // for room: its eventfd is whoever reads replies', and the driver need not wake it for room.
    void awaitRoom(size_t datagramBytes, int socket, int timeoutMs);

private:
    RingLink(Side side, unsigned char* base, uint32_t ringBytes, const int fds[LINK_FD_COUNT]);
    // The library's flags and the driver's are laid out alike, two lines apart.
    unsigned char* own(size_t libraryFlag) const {
        return base_ + libraryFlag + (side_ == Side::Driver ? 2 * region::LINE : 0);
    }
    unsigned char* peer(size_t libraryFlag) const {
        return base_ + libraryFlag + (side_ == Side::Library ? 2 * region::LINE : 0);
    }
    static void flag(unsigned char* at, uint32_t value);
    void wakePeerIf(unsigned char* peerFlag);

    Side side_;
    unsigned char* base_;
    uint32_t ringBytes_;
    int fds_[LINK_FD_COUNT];
    RingWriter out_;
    RingReader in_;
    // Held by the thread that sleeps for data: a thread waiting for room on the same eventfd
    // empties it only while nobody does, so that it never takes a wake-up meant for data.
    std::mutex dataSleeper_;
};

// The answer to the OPEN `tag` that takes the rings: COMPLETE with {features, ring bytes}, and
// `count` descriptors attached (LINK_FD_COUNT for a proper offer). `features` are the bits the
// driver takes (the rings' bit is always among them). False with errno in *error.
bool sendRingOffer(int socket, uint32_t tag, uint32_t ringBytes, const int* fds, int count, int* error,
                   uint32_t features = LINK_FEATURE_SHARED_RINGS);

// Sends one datagram with descriptors attached (SCM_RIGHTS). False with errno in *error.
bool sendWithDescriptors(int socket, const void* datagram, size_t bytes, const int* fds, int count, int* error);
// Receives one datagram and any descriptors that came with it (close-on-exec); descriptors
// beyond `room` are closed. Returns what recvmsg returns; *received is how many were kept.
long receiveWithDescriptors(int socket, void* buffer, size_t bytes, int flags, int* fds, int room, int* received);

}  // namespace zorvlink
