// The device link's shared rings: the region the driver's side makes and the library's side
// attaches from the passed descriptors, the records in both rings, what either side does with
// positions and lengths the other wrote, the sleeping protocol's flags and eventfds, and the
// descriptors passed with a datagram.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/ring.h"
#include "link/transport.h"

namespace {

using namespace zorvlink;

constexpr uint32_t SMALL_RING = LINK_RING_MIN_BYTES;

bool isClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

uint64_t word64(const unsigned char* base, size_t offset) {
    uint64_t value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}
uint32_t word32(const unsigned char* base, size_t offset) { return getU32(base + offset); }
void setWord64(unsigned char* base, size_t offset, uint64_t value) { std::memcpy(base + offset, &value, sizeof value); }
void setWord32(unsigned char* base, size_t offset, uint32_t value) { putU32(base + offset, value); }

// Bytes that differ with the datagram and the place in it, so that a shifted, torn or mixed-up
// copy shows.
std::vector<unsigned char> pattern(size_t bytes, uint32_t seed) {
    std::vector<unsigned char> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8));
    return out;
}

// The region as both processes see it: the driver's side made by create, the library's side
// attached from duplicates of the descriptors, as the library gets them from the socket, and a
// third mapping of its own through which the test plays a hostile peer.
class LinkRingTest : public ::testing::Test {
protected:
    void SetUp() override { open(SMALL_RING); }
    void TearDown() override { release(); }

    void open(uint32_t ringBytes) {
        release();
        driver.reset(RingLink::create(ringBytes));
        ASSERT_NE(driver, nullptr) << std::strerror(errno);
        int fds[LINK_FD_COUNT];
        for (int i = 0; i < LINK_FD_COUNT; ++i) fds[i] = fcntl(driver->fds()[i], F_DUPFD_CLOEXEC, 0);
        library.reset(RingLink::attach(fds, ringBytes));
        ASSERT_NE(library, nullptr);
        bytes = region::bytes(ringBytes);
        void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, driver->fds()[LINK_FD_REGION], 0);
        ASSERT_NE(map, MAP_FAILED);
        raw = static_cast<unsigned char*>(map);
    }
    void release() {
        if (raw != nullptr) munmap(raw, bytes);
        raw = nullptr;
        library.reset();
        driver.reset();
    }

    // Takes the next datagram off `reader`, or fails the test.
    static std::vector<unsigned char> take(RingReader& reader) {
        uint32_t length = 0;
        EXPECT_EQ(reader.next(&length), RingNext::Ready);
        std::vector<unsigned char> out(length);
        reader.copy(0, out.data(), out.size());
        reader.pop();
        return out;
    }

    std::unique_ptr<RingLink> driver, library;
    unsigned char* raw = nullptr;
    size_t bytes = 0;
};

TEST_F(LinkRingTest, RecordsAreLaidOutInTheRegionAsThePeerReadsThem) {
    const std::vector<unsigned char> head = pattern(16, 1), body = pattern(13, 2);
    ASSERT_EQ(library->out().put(head.data(), head.size(), body.data(), body.size()), RingPut::Done);
    // Length, four zero bytes, the datagram, padding to 8; the head counts the whole record.
    EXPECT_EQ(word64(raw, region::REQUEST_HEAD), recordBytes(29));
    EXPECT_EQ(recordBytes(29), 40u);
    const unsigned char* record = raw + region::CONTROL_BYTES;
    EXPECT_EQ(word32(record, 0), 29u);
    EXPECT_EQ(word32(record, 4), 0u);
    EXPECT_EQ(0, std::memcmp(record + 8, head.data(), head.size()));
    EXPECT_EQ(0, std::memcmp(record + 24, body.data(), body.size()));
    std::vector<unsigned char> whole = head;
    whole.insert(whole.end(), body.begin(), body.end());
    EXPECT_EQ(take(driver->in()), whole);
    EXPECT_EQ(word64(raw, region::REQUEST_TAIL), 40u);

    // The replies go the other way, in the second ring.
    ASSERT_EQ(driver->out().put(body.data(), body.size()), RingPut::Done);
    EXPECT_EQ(word64(raw, region::REPLY_HEAD), recordBytes(13));
    EXPECT_EQ(word32(raw + region::CONTROL_BYTES + SMALL_RING, 0), 13u);
    EXPECT_EQ(take(library->in()), body);
    EXPECT_EQ(word64(raw, region::REPLY_TAIL), recordBytes(13));
    EXPECT_FALSE(library->in().hasData());
    uint32_t length = 0;
    EXPECT_EQ(library->in().next(&length), RingNext::Empty);
}

TEST_F(LinkRingTest, ManyDatagramsOfMixedSizesComeOutInOrderAcrossManyWraps) {
    // Every padding, the empty datagram and the largest, in an order that puts records across
    // the ring's end at many different places.
    const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 100, 4095, 4096, 65537, LINK_MAX_DATAGRAM, 3, 24};
    std::deque<std::pair<size_t, uint32_t>> inRing;  // size and seed of each datagram not taken yet
    uint32_t seed = 0;
    size_t moved = 0, wrapped = 0;
    auto takeOne = [&] {
        ASSERT_FALSE(inRing.empty());
        EXPECT_EQ(take(driver->in()), pattern(inRing.front().first, inRing.front().second)) << "seed " << inRing.front().second;
        inRing.pop_front();
    };
    while (moved < 40 * size_t(SMALL_RING)) {
        const size_t size = sizes[seed % (sizeof sizes / sizeof sizes[0])];
        const std::vector<unsigned char> datagram = pattern(size, seed);
        const uint64_t at = word64(raw, region::REQUEST_HEAD) % SMALL_RING;
        RingPut put;
        while ((put = library->out().put(datagram.data(), datagram.size())) == RingPut::Full) takeOne();
        ASSERT_EQ(put, RingPut::Done);
        if (at + recordBytes(size) > SMALL_RING) ++wrapped;
        inRing.emplace_back(size, seed++);
        moved += recordBytes(size);
    }
    while (!inRing.empty()) takeOne();
    EXPECT_FALSE(driver->in().hasData());
    EXPECT_GT(wrapped, 20u);  // the walk did cross the end, and not just once
}

TEST_F(LinkRingTest, ARecordSplitAtTheRingsEndReadsWholeAndInPieces) {
    // Puts the head 24 bytes before the end: the next record's prefix fits, its datagram wraps.
    const size_t fillers[] = {100000, SMALL_RING - 24 - recordBytes(100000) - recordBytes(0) - RECORD_PREFIX, 0};
    for (size_t filler : fillers) {
        const std::vector<unsigned char> datagram = pattern(filler, 1);
        ASSERT_EQ(library->out().put(datagram.data(), datagram.size()), RingPut::Done);
        ASSERT_EQ(take(driver->in()), datagram);
    }
    ASSERT_EQ(word64(raw, region::REQUEST_HEAD), SMALL_RING - 24);

    const std::vector<unsigned char> head = pattern(16, 2), body = pattern(300, 3);
    ASSERT_EQ(library->out().put(head.data(), head.size(), body.data(), body.size()), RingPut::Done);
    std::vector<unsigned char> whole = head;
    whole.insert(whole.end(), body.begin(), body.end());
    // The datagram's first 16 bytes are the ring's last, the rest are at its start.
    EXPECT_EQ(0, std::memcmp(raw + region::CONTROL_BYTES + SMALL_RING - 16, head.data(), 16));
    EXPECT_EQ(0, std::memcmp(raw + region::CONTROL_BYTES, body.data(), body.size()));

    RingReader& in = driver->in();
    uint32_t length = 0;
    ASSERT_EQ(in.next(&length), RingNext::Ready);
    ASSERT_EQ(length, whole.size());
    // Pieces before, across and after the end, and a copy of nothing at the very end.
    struct Piece {
        size_t offset, bytes;
    };
    for (Piece piece : {Piece{0, 16}, Piece{10, 20}, Piece{15, 2}, Piece{16, 300}, Piece{200, 116}, Piece{316, 0}}) {
        std::vector<unsigned char> got(piece.bytes + 1, 0xEE);
        in.copy(piece.offset, got.data(), piece.bytes);
        EXPECT_EQ(0, std::memcmp(got.data(), whole.data() + piece.offset, piece.bytes)) << piece.offset;
        EXPECT_EQ(got[piece.bytes], 0xEE) << "copied past what was asked, at " << piece.offset;
    }
    // Beyond the datagram nothing is copied, not even the part that is within it.
    for (Piece piece : {Piece{317, 1}, Piece{300, 17}, Piece{0, 317}, Piece{size_t(-1), 2}, Piece{2, size_t(-1)}}) {
        std::vector<unsigned char> got(400, 0xEE);
        in.copy(piece.offset, got.data(), piece.bytes);
        EXPECT_EQ(got, std::vector<unsigned char>(400, 0xEE)) << piece.offset << " " << piece.bytes;
    }
    in.pop();
    EXPECT_FALSE(in.hasData());
}

TEST_F(LinkRingTest, TheLargestDatagramFitsAndOneByteMoreIsTooBig) {
    const std::vector<unsigned char> largest = pattern(LINK_MAX_DATAGRAM, 4);
    EXPECT_TRUE(library->out().roomFor(LINK_MAX_DATAGRAM));
    EXPECT_FALSE(library->out().roomFor(LINK_MAX_DATAGRAM + 1));
    // Too big however it is split, and also when the two parts' sizes would wrap around.
    const unsigned char byte = 0;
    EXPECT_EQ(library->out().put(largest.data(), largest.size(), &byte, 1), RingPut::TooBig);
    EXPECT_EQ(library->out().put(largest.data(), size_t(-1), &byte, 2), RingPut::TooBig);
    EXPECT_EQ(library->out().put(&byte, 2, largest.data(), size_t(-1)), RingPut::TooBig);
    EXPECT_EQ(word64(raw, region::REQUEST_HEAD), 0u);  // nothing was written

    ASSERT_EQ(library->out().put(largest.data(), 16, largest.data() + 16, largest.size() - 16), RingPut::Done);
    EXPECT_EQ(take(driver->in()), largest);
}

TEST_F(LinkRingTest, AFullRingTakesTheRecordOnceTheReaderGaveRoomBack) {
    const std::vector<unsigned char> big = pattern(200000, 5), small = pattern(62128, 6);
    ASSERT_EQ(library->out().put(big.data(), big.size()), RingPut::Done);
    // 200008 of 262144 bytes used leaves 62136: a record of 62128 bytes fits exactly, one more
    // byte needs 62144.
    EXPECT_TRUE(library->out().roomFor(62128));
    EXPECT_FALSE(library->out().roomFor(62129));
    ASSERT_EQ(library->out().put(small.data(), small.size()), RingPut::Done);
    EXPECT_FALSE(library->out().roomFor(0));
    EXPECT_EQ(library->out().put(small.data(), 1), RingPut::Full);
    EXPECT_EQ(word64(raw, region::REQUEST_HEAD), uint64_t(SMALL_RING));  // exactly full, nothing overwritten

    EXPECT_EQ(take(driver->in()), big);
    EXPECT_TRUE(library->out().roomFor(big.size()));
    ASSERT_EQ(library->out().put(big.data(), big.size()), RingPut::Done);
    EXPECT_EQ(take(driver->in()), small);
    EXPECT_EQ(take(driver->in()), big);
}

TEST_F(LinkRingTest, APopWithoutADatagramFoundTakesNothing) {
    const std::vector<unsigned char> a = pattern(20, 7), b = pattern(33, 8);
    RingReader& in = driver->in();
    in.pop();  // on an empty ring
    ASSERT_EQ(library->out().put(a.data(), a.size()), RingPut::Done);
    ASSERT_EQ(library->out().put(b.data(), b.size()), RingPut::Done);
    EXPECT_EQ(take(in), a);
    in.pop();  // a second pop of the same datagram
    EXPECT_EQ(word64(raw, region::REQUEST_TAIL), recordBytes(20));
    EXPECT_EQ(take(in), b);
    EXPECT_FALSE(in.hasData());
}

// Positions and lengths a hostile driver writes into the reply ring, as the library reads them.
TEST_F(LinkRingTest, ImpossibleHeadsAndLengthsBreakTheReaderWithoutReadingOutside) {
    struct Case {
        const char* what;
        uint64_t head;    // the reply head the peer stores (the tail is 0)
        uint32_t length;  // the first record's length word
    };
    const Case cases[] = {
        {"more than the ring holds", uint64_t(SMALL_RING) + 8, 16},
        {"far more than the ring holds", ~uint64_t(0) - 7, 16},
        {"not a multiple of 8", 36, 16},
        {"a length over the largest datagram", uint64_t(SMALL_RING), LINK_MAX_DATAGRAM + 1},
        {"the largest length a u32 holds", uint64_t(SMALL_RING), 0xFFFFFFFFu},
        {"a length over what was written", 64, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(open(SMALL_RING));
        setWord32(raw + region::CONTROL_BYTES + SMALL_RING, 0, c.length);
        setWord64(raw, region::REPLY_HEAD, c.head);
        uint32_t length = 0;
        EXPECT_TRUE(library->in().hasData());
        EXPECT_EQ(library->in().next(&length), RingNext::Broken);
        unsigned char probe[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        library->in().copy(0, probe, sizeof probe);  // after Broken there is nothing to copy
        library->in().pop();
        EXPECT_EQ(probe[0], 0xEE);
        EXPECT_EQ(word64(raw, region::REPLY_TAIL), 0u);
    }
}

TEST_F(LinkRingTest, AHeadThatGoesBackBreaksTheReader) {
    const std::vector<unsigned char> a = pattern(40, 9);
    ASSERT_EQ(driver->out().put(a.data(), a.size()), RingPut::Done);
    ASSERT_EQ(take(library->in()), a);
    setWord64(raw, region::REPLY_HEAD, 8);  // behind the 48 bytes the library took
    uint32_t length = 0;
    EXPECT_EQ(library->in().next(&length), RingNext::Broken);
}

TEST_F(LinkRingTest, ALengthExactlyAsLongAsWhatIsThereIsRead) {
    // The edge of "longer than what is there": 56 bytes written, a record of 48 + 8.
    setWord32(raw + region::CONTROL_BYTES + SMALL_RING, 0, 48);
    setWord64(raw, region::REPLY_HEAD, 56);
    uint32_t length = 0;
    EXPECT_EQ(library->in().next(&length), RingNext::Ready);
    EXPECT_EQ(length, 48u);
}

// Tails a hostile driver writes into the request ring, as the library's writer reads them.
TEST_F(LinkRingTest, AnImpossibleTailBreaksTheWriter) {
    const std::vector<unsigned char> a = pattern(24, 10);
    ASSERT_EQ(library->out().put(a.data(), a.size()), RingPut::Done);  // head 32
    const uint64_t tails[] = {40, 33, 4, ~uint64_t(0), uint64_t(0) - SMALL_RING};
    for (uint64_t tail : tails) {
        SCOPED_TRACE(tail);
        setWord64(raw, region::REQUEST_TAIL, tail);
        EXPECT_EQ(library->out().put(a.data(), a.size()), RingPut::Broken);
        EXPECT_FALSE(library->out().roomFor(1));
        EXPECT_EQ(word64(raw, region::REQUEST_HEAD), 32u);
    }
    // A tail that only gives less room back than it could is not broken.
    setWord64(raw, region::REQUEST_TAIL, 0);
    EXPECT_EQ(library->out().put(a.data(), a.size()), RingPut::Done);
}

TEST_F(LinkRingTest, AWriterWakesOnlyAReaderThatSaidItSleeps) {
    const unsigned char byte = 1;
    // Nobody sleeps: no wake-up.
    ASSERT_EQ(driver->out().put(&byte, 1), RingPut::Done);
    driver->written();
    EXPECT_FALSE(readable(library->wakeFd()));

    // Waiting for room is not sleeping for data.
    library->waitingForRoom();
    EXPECT_EQ(word32(raw, region::LIBRARY_ROOM), 1u);
    driver->written();
    EXPECT_FALSE(readable(library->wakeFd()));
    EXPECT_EQ(word32(raw, region::LIBRARY_ROOM), 1u);

    // One wake-up for a sleeper however many writes follow: the writer takes the flag.
    library->sleeping();
    EXPECT_EQ(word32(raw, region::LIBRARY_ASLEEP), 1u);
    driver->written();
    driver->written();
    EXPECT_EQ(word32(raw, region::LIBRARY_ASLEEP), 0u);
    EXPECT_FALSE(readable(driver->wakeFd()));
    uint64_t count = 0;
    ASSERT_EQ(read(library->wakeFd(), &count, sizeof count), ssize_t(sizeof count));
    EXPECT_EQ(count, 1u);

    // Waking clears both own flags and drains the eventfd, without blocking on an empty one.
    library->sleeping();
    driver->written();
    EXPECT_TRUE(readable(library->wakeFd()));
    library->awake();
    EXPECT_FALSE(readable(library->wakeFd()));
    EXPECT_EQ(word32(raw, region::LIBRARY_ASLEEP), 0u);
    EXPECT_EQ(word32(raw, region::LIBRARY_ROOM), 0u);
    library->awake();
}

TEST_F(LinkRingTest, AReaderWakesOnlyAWriterThatWaitsForRoom) {
    const unsigned char byte = 1;
    ASSERT_EQ(library->out().put(&byte, 1), RingPut::Done);
    ASSERT_EQ(library->out().put(&byte, 1), RingPut::Done);

    driver->sleeping();  // the driver's own flags, two lines after the library's
    EXPECT_EQ(word32(raw, region::DRIVER_ASLEEP), 1u);
    take(driver->in());
    library->taken();
    EXPECT_FALSE(readable(driver->wakeFd()));

    driver->waitingForRoom();
    EXPECT_EQ(word32(raw, region::DRIVER_ROOM), 1u);
    take(driver->in());
    library->taken();
    EXPECT_TRUE(readable(driver->wakeFd()));
    EXPECT_EQ(word32(raw, region::DRIVER_ROOM), 0u);
    EXPECT_EQ(word32(raw, region::DRIVER_ASLEEP), 1u);  // untouched by the reader
    EXPECT_FALSE(readable(library->wakeFd()));

    driver->awake();
    EXPECT_FALSE(readable(driver->wakeFd()));
    EXPECT_EQ(word32(raw, region::DRIVER_ASLEEP), 0u);
    EXPECT_EQ(word32(raw, region::DRIVER_ROOM), 0u);
}

TEST_F(LinkRingTest, TheSmallestAndLargestRingsCarryDatagrams) {
    for (uint32_t ringBytes : {LINK_RING_MIN_BYTES, LINK_RING_BYTES, LINK_RING_MAX_BYTES}) {
        SCOPED_TRACE(ringBytes);
        ASSERT_NO_FATAL_FAILURE(open(ringBytes));
        EXPECT_EQ(library->ringBytes(), ringBytes);
        const std::vector<unsigned char> a = pattern(LINK_MAX_DATAGRAM, 11), b = pattern(77, 12);
        ASSERT_EQ(library->out().put(a.data(), a.size()), RingPut::Done);
        ASSERT_EQ(driver->out().put(b.data(), b.size()), RingPut::Done);
        EXPECT_EQ(take(driver->in()), a);
        EXPECT_EQ(take(library->in()), b);
        // The reply ring starts right after the request ring.
        EXPECT_EQ(word32(raw + region::CONTROL_BYTES + ringBytes, 0), 77u);
    }
}

TEST(LinkRingCreate, RefusesRingSizesOutOfRangeOrNotAPowerOfTwo) {
    for (uint32_t ringBytes : {0u, LINK_RING_MIN_BYTES / 2, LINK_RING_MIN_BYTES + 8, 3u << 19, LINK_RING_MAX_BYTES * 2}) {
        errno = 0;
        EXPECT_EQ(RingLink::create(ringBytes), nullptr) << ringBytes;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(LinkRingCreate, MakesASealedRegionAndNonBlockingEventfds) {
    std::unique_ptr<RingLink> link(RingLink::create());
    ASSERT_NE(link, nullptr);
    struct stat info {};
    ASSERT_EQ(fstat(link->fds()[LINK_FD_REGION], &info), 0);
    EXPECT_EQ(size_t(info.st_size), region::bytes(LINK_RING_BYTES));
    const int seals = fcntl(link->fds()[LINK_FD_REGION], F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    for (int i = 0; i < LINK_FD_COUNT; ++i) EXPECT_NE(fcntl(link->fds()[i], F_GETFD) & FD_CLOEXEC, 0) << i;
    EXPECT_NE(fcntl(link->wakeFd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(link->wakeFd(), link->fds()[LINK_FD_WAKE_DRIVER]);
}

// What the library may be handed as the driver's offer. Every refusal owns and closes all three
// descriptors it was given.
int memfdOf(size_t bytes, unsigned seals) {
    int fd = memfd_create("zorv-test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0 || (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) return -1;
    return fd;
}

TEST(LinkRingAttach, RefusesWhatIsNotASealedRegionOfTheOfferedSizeAndClosesEverything) {
    const size_t right = region::bytes(SMALL_RING);
    struct Case {
        const char* what;
        uint32_t ringBytes;
        int (*region)(size_t right);
        int missing;  // the descriptor left out of the offer, or -1
    };
    const auto sealed = [](size_t r) { return memfdOf(r, F_SEAL_SHRINK); };
    const Case cases[] = {
        {"ring bytes not a power of two", SMALL_RING + 4096, [](size_t r) { return memfdOf(r + 2 * 4096, F_SEAL_SHRINK); }, -1},
        {"ring bytes below the least", SMALL_RING / 2, [](size_t) { return memfdOf(region::bytes(SMALL_RING / 2), F_SEAL_SHRINK); }, -1},
        {"ring bytes above the most", LINK_RING_MAX_BYTES * 2, sealed, -1},
        {"a region a page short", SMALL_RING, [](size_t r) { return memfdOf(r - 4096, F_SEAL_SHRINK); }, -1},
        {"a region a byte too long", SMALL_RING, [](size_t r) { return memfdOf(r + 1, F_SEAL_SHRINK); }, -1},
        {"a region not sealed against shrinking", SMALL_RING, [](size_t r) { return memfdOf(r, F_SEAL_GROW); }, -1},
        {"a region that cannot be sealed", SMALL_RING,
         [](size_t r) {
             int fd = memfd_create("zorv-test-region", MFD_CLOEXEC);
             return fd >= 0 && ftruncate(fd, off_t(r)) == 0 ? fd : -1;
         },
         -1},
        {"an eventfd for a region", SMALL_RING, [](size_t) { return eventfd(0, EFD_CLOEXEC); }, -1},
        {"a socket for a region", SMALL_RING,
         [](size_t) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
             close(pair[1]);
             return pair[0];
         },
         -1},
        {"a missing region", SMALL_RING, sealed, LINK_FD_REGION},
        {"a missing wake-up of the library", SMALL_RING, sealed, LINK_FD_WAKE_LIBRARY},
        {"a missing wake-up of the driver", SMALL_RING, sealed, LINK_FD_WAKE_DRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[LINK_FD_COUNT] = {c.region(right), eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
        for (int fd : fds) ASSERT_GE(fd, 0);
        if (c.missing >= 0) {
            close(fds[c.missing]);
            fds[c.missing] = -1;
        }
        const int given[LINK_FD_COUNT] = {fds[0], fds[1], fds[2]};
        errno = 0;
        EXPECT_EQ(RingLink::attach(fds, c.ringBytes), nullptr);
        EXPECT_EQ(errno, EINVAL);  // refused, not out of memory
        for (int i = 0; i < LINK_FD_COUNT; ++i) {
            if (given[i] < 0) continue;
            EXPECT_TRUE(isClosed(given[i])) << "descriptor " << i << " left open";
        }
    }
}

TEST(LinkRingAttach, TakesASealedRegionAndMakesTheWakeUpsNonBlocking) {
    const size_t right = region::bytes(SMALL_RING);
    // Only the shrinking seal is required; blocking eventfds are made non-blocking.
    int fds[LINK_FD_COUNT] = {memfdOf(right, F_SEAL_SHRINK), eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
    ASSERT_GE(fds[0], 0);
    const int given[LINK_FD_COUNT] = {fds[0], fds[1], fds[2]};
    std::unique_ptr<RingLink> link(RingLink::attach(fds, SMALL_RING));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->wakeFd(), given[LINK_FD_WAKE_LIBRARY]);
    EXPECT_NE(fcntl(given[LINK_FD_WAKE_LIBRARY], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(given[LINK_FD_WAKE_DRIVER], F_GETFL) & O_NONBLOCK, 0);
    link->awake();  // with nothing to drain: returns
    link.reset();
    for (int fd : given) EXPECT_TRUE(isClosed(fd));
}

// ------------------------------------------------------------------------------ descriptors

TEST(LinkDescriptors, TravelWithTheirDatagramAndThoseBeyondTheRoomAreClosed) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Three pipes: whether a write end is still open anywhere shows on its read end.
    int pipes[3][2];
    for (auto& p : pipes) ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    const int writeEnds[3] = {pipes[0][1], pipes[1][1], pipes[2][1]};
    const std::vector<unsigned char> datagram = pattern(24, 13);
    int error = 0;
    ASSERT_TRUE(sendWithDescriptors(pair[0], datagram.data(), datagram.size(), writeEnds, 3, &error)) << error;
    ASSERT_TRUE(sendWithDescriptors(pair[0], datagram.data(), datagram.size(), writeEnds, 3, &error)) << error;
    for (auto& p : pipes) close(p[1]);

    // All three kept, in order, close-on-exec.
    std::vector<unsigned char> buffer(64);
    int fds[3] = {-1, -1, -1}, received = -1;
    ASSERT_EQ(receiveWithDescriptors(pair[1], buffer.data(), buffer.size(), 0, fds, 3, &received), 24);
    EXPECT_EQ(0, std::memcmp(buffer.data(), datagram.data(), datagram.size()));
    ASSERT_EQ(received, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(fcntl(fds[i], F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(write(fds[i], "x", 1), 1);
        char got = 0;
        EXPECT_EQ(read(pipes[i][0], &got, 1), 1) << "descriptor " << i << " is not pipe " << i << "'s";
        close(fds[i]);
    }

    // Room for one: the other two are closed, so their pipes hang up.
    int kept = -1;
    ASSERT_EQ(receiveWithDescriptors(pair[1], buffer.data(), buffer.size(), 0, &kept, 1, &received), 24);
    ASSERT_EQ(received, 1);
    char got = 0;
    EXPECT_EQ(read(pipes[0][0], &got, 1), -1);  // still open (in `kept`): nothing yet
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read(pipes[1][0], &got, 1), 0);
    EXPECT_EQ(read(pipes[2][0], &got, 1), 0);
    close(kept);
    for (auto& p : pipes) close(p[0]);
    close(pair[0]);
    close(pair[1]);
}

TEST(LinkDescriptors, PlainDatagramsTooManyDescriptorsAndTheEnd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    int error = 0;
    const int nine[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(sendWithDescriptors(pair[0], "abc", 3, nine, 9, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(sendWithDescriptors(pair[0], "abc", 3, nine, -1, &error));
    ASSERT_TRUE(sendWithDescriptors(pair[0], "abc", 3, nullptr, 0, &error));

    char buffer[8] = {};
    int fd = -1, received = -1;
    EXPECT_EQ(receiveWithDescriptors(pair[1], buffer, sizeof buffer, 0, &fd, 1, &received), 3);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(receiveWithDescriptors(pair[1], buffer, sizeof buffer, MSG_DONTWAIT, &fd, 1, &received), -1);
    EXPECT_EQ(errno, EAGAIN);

    close(pair[0]);  // the hang-up
    EXPECT_EQ(receiveWithDescriptors(pair[1], buffer, sizeof buffer, 0, &fd, 1, &received), 0);
    EXPECT_EQ(received, 0);
    error = 0;
    EXPECT_FALSE(sendWithDescriptors(pair[1], "abc", 3, nullptr, 0, &error));  // no SIGPIPE
    EXPECT_EQ(error, EPIPE);
    close(pair[1]);
}

// ------------------------------------------------------------------------------ two threads

TEST_F(LinkRingTest, AWriterAndASleepingReaderOnTwoThreadsPassEveryByte) {
    // Sizes that fill the small ring often, so that both sides wait: the reader sleeping for
    // data, the writer for room (the driver's side asks to be woken for it, the library's looks
    // again). A wait far longer than any wake-up takes is a lost wake-up. Both directions.
    const size_t sizes[] = {16, 40000, 1, 229392, 8, 100000, 4099, 77, 150000, 0};
    constexpr uint32_t COUNT = 3000;
    const std::chrono::milliseconds lostAfter(30000);
    for (bool fromLibrary : {true, false}) {
        SCOPED_TRACE(fromLibrary ? "library to driver" : "driver to library");
        ASSERT_NO_FATAL_FAILURE(open(SMALL_RING));
        RingLink* from = fromLibrary ? library.get() : driver.get();
        RingLink* to = fromLibrary ? driver.get() : library.get();
        std::atomic<bool> lost{false};
        std::thread writer([&] {
            LinkPort port(-1, from);
            for (uint32_t i = 0; i < COUNT && !lost; ++i) {
                const std::vector<unsigned char> datagram = pattern(sizes[i % 10], i);
                if (port.sendRaw(datagram.data(), datagram.size(), nullptr, 0, lostAfter) != LinkIo::Done) lost = true;
            }
        });
        uint32_t received = 0, wrong = 0;
        LinkPort port(-1, to);
        std::vector<unsigned char> buffer(LINK_MAX_DATAGRAM);
        while (received < COUNT && !lost) {
            size_t length = 0;
            if (port.receive(buffer.data(), buffer.size(), &length, lostAfter) != LinkIo::Done) {
                lost = true;
                break;
            }
            const std::vector<unsigned char> got(buffer.begin(), buffer.begin() + long(length));
            if (length != sizes[received % 10] || got != pattern(length, received)) ++wrong;
            ++received;
        }
        writer.join();
        EXPECT_FALSE(lost) << "a wake-up was lost or the ring broke, after " << received;
        EXPECT_EQ(received, COUNT);
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
