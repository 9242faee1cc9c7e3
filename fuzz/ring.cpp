// One shared ring of the device link with an honest writer and an honest reader, and a hostile
// peer that writes the ring's head, its tail, its length words and its bytes between their
// operations, as the other process may at any time.
//
// The ring's words and bytes are separate heap blocks of exactly their size, so that AddressSanitizer
// sees any access outside them. Whatever the peer wrote:
// - every Ready datagram's length is within the largest datagram and within what the head says
//   was written, and what the head says was written is within the ring and a multiple of 8;
// - a copy beyond the datagram copies nothing, and no copy reaches past what it was asked;
// - put reports TooBig exactly for what never fits, Done only for a record that fits the room the
//   tail leaves, and then changes no byte outside that record; the reader changes no byte at all.
// While the peer has done nothing, every datagram comes out whole and in order, and neither end
// ever reports Full for room that is there, or Broken.
//
// Input: the ring's size, then operations; see fuzz/seeds.py.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "link/ring.h"

using namespace zorvlink;

namespace {

enum Op : uint8_t { Put, Next, Pop, PeerHead, PeerTail, PeerBytes, PeerLength, OpCount };

constexpr uint32_t CAPACITIES[] = {64, 256, 4096, LINK_RING_MIN_BYTES};
// Rings up to this size are compared whole around every operation.
constexpr uint32_t COMPARED_WHOLE = 4096;
// Sizes the input asks for reach a little past the largest datagram.
constexpr uint32_t SIZE_LIMIT = LINK_MAX_DATAGRAM + 16;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_ring: %s\n", what);
    std::abort();
}
void check(bool holds, const char* what) {
    if (!holds) fail(what);
}

// The bytes datagrams are cut from: datagram n starts at a place that depends on n, so a
// datagram that comes out shifted or mixed with another shows.
const std::vector<unsigned char>& source() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out(2 * size_t(SIZE_LIMIT));
        uint32_t state = 0x9E3779B9u;
        for (unsigned char& b : out) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(state >> 24);
        }
        return out;
    }();
    return bytes;
}
size_t sourceOffset(uint32_t sequence) { return (size_t(sequence) * 7919u) % SIZE_LIMIT; }

uint64_t word(const uint64_t* at) { return __atomic_load_n(at, __ATOMIC_SEQ_CST); }
void setWord(uint64_t* at, uint64_t value) { __atomic_store_n(at, value, __ATOMIC_SEQ_CST); }

struct Sent {
    uint32_t size;
    uint32_t sequence;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t capacity = CAPACITIES[in.ConsumeIntegralInRange<uint8_t>(0, 3)];
    std::unique_ptr<uint64_t> head(new uint64_t(0)), tail(new uint64_t(0));
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[capacity]());
    const RingPlace place{reinterpret_cast<unsigned char*>(head.get()), reinterpret_cast<unsigned char*>(tail.get()),
                          bytes.get(), capacity};
    RingWriter writer(place);
    RingReader reader(place);
    const bool compareWhole = capacity <= COMPARED_WHOLE;
    std::vector<unsigned char> before(compareWhole ? capacity : 0);
    auto snapshot = [&] {
        if (compareWhole) std::memcpy(before.data(), bytes.get(), capacity);
    };

    uint64_t written = 0, taken = 0;  // what the honest ends did
    std::deque<Sent> inRing;          // while the peer did nothing: what is between them
    bool peerActed = false;
    bool found = false;  // the reader's last next() was Ready and not popped since
    uint32_t foundLength = 0;
    uint32_t sequence = 0;

    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegralInRange<uint8_t>(0, OpCount - 1);
        switch (op) {
            case Put: {
                const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, SIZE_LIMIT);
                const uint32_t split = std::min(length, in.ConsumeIntegralInRange<uint32_t>(0, SIZE_LIMIT));
                const unsigned char* from = source().data() + sourceOffset(sequence);
                const uint64_t used = written - word(tail.get());
                const size_t record = recordBytes(length);
                const bool tooBig = length > LINK_MAX_DATAGRAM || record > capacity;
                const bool sane = used <= capacity && used % 8 == 0;
                const bool fits = !tooBig && sane && record <= capacity - used;
                const bool room = writer.roomFor(length);
                snapshot();
                const RingPut put = writer.put(from, split, from + split, length - split);
                check((put == RingPut::TooBig) == tooBig, "TooBig for what fits, or not for what never does");
                check(room == (put == RingPut::Done), "roomFor and put disagree");
                check((put == RingPut::Done) == fits, "a record taken that does not fit the room, or refused that does");
                if (!peerActed) check(put != RingPut::Broken, "Broken with an honest reader");
                if (put != RingPut::Done) {
                    if (compareWhole) check(std::memcmp(before.data(), bytes.get(), capacity) == 0, "a refused put wrote");
                    break;
                }
                if (compareWhole) {
                    // Only the record's own bytes may change.
                    for (uint64_t i = 0; i < capacity; ++i) {
                        const uint64_t offset = (i - written) & (capacity - 1);
                        if (offset >= record) check(before[i] == bytes[i], "a put wrote outside its record");
                    }
                }
                check(word(head.get()) == written + record, "the head does not publish the record");
                written += record;
                inRing.push_back(Sent{length, sequence++});
                break;
            }
            case Next: {
                // A piece to copy and whether to pop, taken whatever next() finds.
                const uint32_t offset = in.ConsumeIntegralInRange<uint32_t>(0, SIZE_LIMIT);
                const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, SIZE_LIMIT);
                const bool popIt = in.ConsumeBool();
                const uint64_t available = word(head.get()) - taken;
                uint32_t length = 0;
                snapshot();
                const RingNext next = reader.next(&length);
                found = next == RingNext::Ready;
                check((next == RingNext::Empty) == (available == 0), "Empty when something is there, or not when nothing is");
                if (!peerActed) check(next != RingNext::Broken, "Broken with an honest writer");
                if (!found) break;
                check(available <= capacity && available % 8 == 0, "Ready on an impossible head");
                check(length <= LINK_MAX_DATAGRAM, "a datagram over the largest");
                check(recordBytes(length) <= available, "a datagram longer than what is there");
                foundLength = length;
                // The piece, into a block of exactly its size.
                std::unique_ptr<unsigned char[]> piece(new unsigned char[count]);
                std::memset(piece.get(), 0xA5, count);
                reader.copy(offset, piece.get(), count);
                if (uint64_t(offset) + count > length) {
                    for (uint32_t i = 0; i < count; ++i) check(piece[i] == 0xA5, "a copy beyond the datagram copied");
                }
                // The whole datagram.
                std::unique_ptr<unsigned char[]> whole(new unsigned char[length]);
                reader.copy(0, whole.get(), length);
                if (compareWhole) check(std::memcmp(before.data(), bytes.get(), capacity) == 0, "the reader wrote");
                if (!peerActed) {
                    check(!inRing.empty(), "a datagram nobody wrote");
                    const Sent& sent = inRing.front();
                    check(length == sent.size, "a datagram of the wrong size");
                    const unsigned char* expected = source().data() + sourceOffset(sent.sequence);
                    check(std::memcmp(whole.get(), expected, length) == 0, "a datagram's bytes changed");
                    if (uint64_t(offset) + count <= length)
                        check(std::memcmp(piece.get(), expected + offset, count) == 0, "a piece's bytes changed");
                }
                if (popIt) {
                    reader.pop();
                    taken += recordBytes(foundLength);
                    found = false;
                    if (!peerActed) inRing.pop_front();
                    check(word(tail.get()) == taken, "the tail does not give the room back");
                }
                break;
            }
            case Pop: {
                // Also a pop with nothing found: it must take nothing.
                const uint64_t tailBefore = word(tail.get());
                reader.pop();
                if (found) {
                    taken += recordBytes(foundLength);
                    found = false;
                    if (!peerActed) inRing.pop_front();
                    check(word(tail.get()) == taken, "the tail does not give the room back");
                } else {
                    check(word(tail.get()) == tailBefore, "a pop with nothing found moved the tail");
                }
                break;
            }
            case PeerHead:
            case PeerTail: {
                const bool isHead = op == PeerHead;
                uint64_t* at = isHead ? head.get() : tail.get();
                // Near what the honest end did (where the interesting edges are), or anything.
                const uint64_t value = in.ConsumeBool() ? (isHead ? taken : written) + uint64_t(int64_t(in.ConsumeIntegral<int32_t>()))
                                                        : in.ConsumeIntegral<uint64_t>();
                setWord(at, value);
                peerActed = true;
                break;
            }
            case PeerBytes: {
                const uint32_t at = in.ConsumeIntegral<uint32_t>();
                const std::vector<uint8_t> peerBytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint8_t>());
                for (size_t i = 0; i < peerBytes.size(); ++i) bytes[(at + i) & (capacity - 1)] = peerBytes[i];
                peerActed = true;
                break;
            }
            case PeerLength: {
                // The length word of the record the reader looks at next.
                const uint32_t length = in.ConsumeIntegral<uint32_t>();
                putU32(bytes.get() + (taken & (capacity - 1)), length);
                peerActed = true;
                break;
            }
        }
    }
    return 0;
}
