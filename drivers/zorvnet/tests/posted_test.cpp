// Posted writes: a library on the rings that took them at OPEN has its data writes completed
// once they are in the request ring; the driver answers none of them, refuses none, and holds
// what a slow destination cannot take yet while it stops reading that direction's source.
#include "harness.h"

#include "passthrough/passthrough_filter.h"

#include <map>
#include <set>

namespace {

using namespace zorvtest;

constexpr size_t BOUND = 65536;            // what one direction holds before its source is no longer read
constexpr size_t ONE_READ = 19 * 8192;     // the most one read of a filtered source takes
constexpr size_t ONE_BATCH = 163840;       // what a read completion, in the library's hands, carries
constexpr size_t HARD_LIMIT = 16 * BOUND;  // posted on the library's own beyond this: a reset

// Each test with one relaying thread and with four.
class PostedWrites : public DriverFixture, public ::testing::WithParamInterface<uint32_t> {
public:
    zorvnet::Address listenAddressOf(size_t pair) const { return listenAddress(pair); }
    size_t largestHeldBytes() const { return driver_->largestHeldBytes(); }

protected:
    PostedWrites() {
        rings_ = true;
        posted_ = true;
        relayThreads_ = GetParam();
    }

    // The library's answer to a connect request, and the upstream's side of it.
    int connectFiltered(DeviceClient& library, Upstream& up, int client, uint64_t& id) {
        Event request = library.next();
        EXPECT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
        EXPECT_EQ(library.write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
        int upstream = up.accept();
        EXPECT_GE(upstream, 0);
        EXPECT_GE(client, 0);
        EXPECT_EQ(library.nextNotReadiness().code, MSG_TCP_CONNECTED);
        id = request.id;
        return upstream;
    }
};

INSTANTIATE_TEST_SUITE_P(, PostedWrites, ::testing::Values(1u, 4u), [](const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == 1 ? std::string("OneRelay") : std::to_string(info.param) + "Relays";
});

// The byte at `offset` of connection `conn`'s stream: its first 8 bytes name the connection, the
// rest depend on both, so a byte lost, doubled or moved shows.
char patternByte(uint64_t conn, uint64_t offset) {
    if (offset < 8) return char(conn >> (8 * offset));
    uint64_t x = (conn << 40) ^ (offset / 8) ^ 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    return char(x >> (8 * (offset % 8)));
}

std::string pattern(uint64_t conn, uint64_t from, size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = patternByte(conn, from + i);
    return bytes;
}

// Both ends must agree: the library asks (bit 1 beside bit 0) and the driver has them on. Then a
// data write gets no reply, whatever becomes of it (here: its id is unknown, so it is dropped);
// every other write, and a data message whose length does not match, is answered as before.
TEST_P(PostedWrites, AreTakenOnlyWhenBothEndsAgreeAndThenDataWritesGetNoReply) {
    struct Case {
        const char* name;
        bool asks, driverTakes, taken;
    } cases[] = {
        {"both", true, true, true},
        {"the library does not ask", false, true, false},
        {"--posted-writes=0", true, false, false},
    };
    for (const Case& c : cases) {
        posted_ = c.asks;
        postedWrites_ = c.driverTakes;
        startDriver({{false, 1}});
        {
            auto library = openLibrary();
            ASSERT_EQ(library->posted(), c.taken) << c.name;
            const std::string tcpData = message(MSG_TCP_SEND, 999, "data");
            const std::string udpData = message(MSG_UDP_SEND, 999, std::string(40, '\0'));
            std::string shortData = message(MSG_TCP_RECEIVE, 999, "data");
            shortData.pop_back();  // its header says one byte more
            const uint32_t tcpTag = library->sendRequest(2, 0, uint32_t(tcpData.size()), tcpData);
            const uint32_t udpTag = library->sendRequest(2, 0, uint32_t(udpData.size()), udpData);
            const uint32_t shortTag = library->sendRequest(2, 0, uint32_t(shortData.size()), shortData);
            // Last, and naming the same id, so that it goes to the same relay, after them.
            const uint32_t rulesTag = library->sendRequest(2, 0, 16, message(MSG_DELETE_RULES, 999, ""));
            std::map<uint32_t, uint32_t> statusOf;
            for (Reply r = library->receive(); r.op != 0; r = library->receive()) {
                statusOf[r.tag] = r.status;
                if (r.tag == rulesTag) break;
            }
            EXPECT_EQ(statusOf.count(rulesTag), 1u) << c.name;
            EXPECT_EQ(statusOf[rulesTag], 0u) << c.name;
            EXPECT_EQ(statusOf[shortTag], 87u) << c.name;
            EXPECT_EQ(statusOf.count(tcpTag), c.taken ? 0u : 1u) << c.name;
            EXPECT_EQ(statusOf.count(udpTag), c.taken ? 0u : 1u) << c.name;
            if (!c.taken) {
                EXPECT_EQ(statusOf[tcpTag], 1168u) << c.name;
                EXPECT_EQ(statusOf[udpTag], 1168u) << c.name;
            }
        }
        stopDriver();
    }
}

// Sixteen bulk transfers through filtered connections whose library hands every event's data
// straight back as posted writes. One upstream reads nothing: its connection stops being read
// once it holds its bound, and the other fifteen finish meanwhile, every byte in order. Then the
// stalled one is read, and it too arrives whole. `fast` and `stalled` are the upstreams of the
// driver's pairs 0 and 1.
void carryWithOneStalled(PostedWrites& test, Upstream& fast, Upstream& stalled) {
    constexpr int CONNECTIONS = 16;
    constexpr size_t BYTES = 1 << 20;           // each of the fifteen
    constexpr size_t STALLED_BYTES = 16 << 20;  // far more than the sockets on its way buffer
    auto listenAddress = [&](size_t pair) { return test.listenAddressOf(pair); };
    std::atomic<size_t> stalledSent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < CONNECTIONS; ++i) {
        senders.emplace_back([&, i] {
            const bool isStalled = i == 0;
            int fd = connectTcp(listenAddress(isStalled ? 1 : 0));
            if (fd < 0) return;
            int small = 65536;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            const size_t total = isStalled ? STALLED_BYTES : BYTES;
            for (size_t at = 0; at < total;) {
                std::string chunk = pattern(uint64_t(i), at, std::min<size_t>(65536, total - at));
                ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += size_t(n);
                if (isStalled) stalledSent = at;
            }
            shutdown(fd, SHUT_WR);
            char c;
            while (waitReadable(fd, LIMIT_MS) && recv(fd, &c, 1, 0) > 0) {
            }
            close(fd);
        });
    }

    // The fifteen, read together until each ends; each checked against its pattern as it comes.
    struct Reader {
        int fd = -1;
        uint64_t conn = ~0ull;
        size_t got = 0;
        bool ended = false, intact = true;
        std::string head;
    };
    auto take = [](Reader& reader, const char* data, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            if (reader.got < 8) {
                reader.head.push_back(data[k]);
                if (reader.got == 7) {
                    reader.conn = 0;
                    for (int b = 7; b >= 0; --b) reader.conn = reader.conn << 8 | uint8_t(reader.head[b]);
                }
            } else if (data[k] != patternByte(reader.conn, reader.got)) {
                reader.intact = false;
            }
            ++reader.got;
        }
    };
    std::vector<Reader> readers(CONNECTIONS - 1);
    for (Reader& reader : readers) {
        reader.fd = fast.accept();
        ASSERT_GE(reader.fd, 0);
    }
    std::vector<char> buffer(1 << 16);
    for (int ended = 0; ended < CONNECTIONS - 1;) {
        std::vector<pollfd> watched;
        for (Reader& reader : readers)
            if (!reader.ended) watched.push_back(pollfd{reader.fd, POLLIN, 0});
        ASSERT_GT(poll(watched.data(), watched.size(), LIMIT_MS), 0) << "the fifteen stopped moving";
        for (Reader& reader : readers) {
            if (reader.ended) continue;
            ssize_t n = recv(reader.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) take(reader, buffer.data(), size_t(n));
            if (n == 0) {
                reader.ended = true;
                ++ended;
            }
        }
    }
    std::set<uint64_t> seen;
    for (const Reader& reader : readers) {
        EXPECT_EQ(reader.got, BYTES) << "connection " << reader.conn;
        EXPECT_TRUE(reader.intact) << "connection " << reader.conn;
        seen.insert(reader.conn);
        close(reader.fd);
    }
    EXPECT_EQ(seen.size(), size_t(CONNECTIONS - 1));
    // Still stalled: its sender is held back by the relay, not let through to the end.
    EXPECT_LT(stalledSent.load(), STALLED_BYTES);
    const size_t heldWhileStalled = test.largestHeldBytes();
    EXPECT_LE(heldWhileStalled, BOUND + ONE_READ + ONE_BATCH);

    Reader slow;
    slow.fd = stalled.accept();
    ASSERT_GE(slow.fd, 0);
    while (waitReadable(slow.fd, LIMIT_MS)) {
        ssize_t n = recv(slow.fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        take(slow, buffer.data(), size_t(n));
    }
    EXPECT_EQ(slow.conn, 0u);
    EXPECT_EQ(slow.got, STALLED_BYTES);
    EXPECT_TRUE(slow.intact);
    close(slow.fd);
    for (std::thread& sender : senders) sender.join();
    EXPECT_LE(test.largestHeldBytes(), BOUND + ONE_READ + ONE_BATCH);
}

TEST_P(PostedWrites, AStalledReaderHoldsUpOnlyItsOwnConnectionAndNothingIsLost) {
    Upstream fast, stalled(4096);
    startDriver({{false, fast.port()}, {false, stalled.port()}});
    auto library = openLibrary();
    ASSERT_TRUE(library->posted());
    // The library: answers each connect request, and posts every event's data back unchanged.
    std::atomic<bool> libraryStops{false};
    std::atomic<int> closed{0};
    std::thread filter([&] {
        while (!libraryStops) {
            Event e = library->next(20);
            if (e.code == MSG_TCP_CONNECT_REQUEST)
                library->write(message(MSG_TCP_CONNECT_REQUEST, e.id, e.payload));
            else if (e.code == MSG_TCP_SEND || e.code == MSG_TCP_RECEIVE)
                library->post(message(e.code, e.id, e.payload));
            else if (e.code == MSG_TCP_CLOSED)
                ++closed;
        }
    });
    carryWithOneStalled(*this, fast, stalled);
    for (int i = 0; i < LIMIT_MS && closed < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(closed.load(), 16);  // each ended in order, both ways
    libraryStops = true;
    filter.join();
}

// The same through the library itself, with the example pass-through filter: its data writes are
// posted writes, completed by the library's side as they go into the ring.
TEST_P(PostedWrites, AStalledReaderHoldsUpOnlyItsOwnConnectionThroughTheLibrary) {
    Upstream fast, stalled(4096);
    startDriver({{false, fast.port()}, {false, stalled.port()}});
    setenv("ZORV_HOST_ROOT", root_.c_str(), 1);
    PassThroughFilter filter;
    ASSERT_EQ(zorvapi::zorv_init("zorvnet", &filter), ZORV_STATUS_OK);
    carryWithOneStalled(*this, fast, stalled);
    EXPECT_EQ(filter.tcpConnections.load(), 16u);
    EXPECT_EQ(filter.bytesOut.load(), 15u * (1 << 20) + (16u << 20));
    zorvapi::zorv_free();
}

// Posted data keeps its place before what follows it: an end of stream (both ways: the close)
// shuts a side only once its bytes are written, and a release carries on after them.
TEST_P(PostedWrites, EndOfStreamCloseAndReleaseComeAfterThePostedDataBeforeThem) {
    Upstream up(4096);
    startDriver({{false, up.port()}});
    auto library = openLibrary();

    // Both directions posted and ended while the upstream is not reading: the close waits for
    // the bytes.
    uint64_t id = 0;
    int client = connectTcp(listenAddress(0));
    int upstream = connectFiltered(*library, up, client, id);
    const std::string toUpstream = pattern(1, 0, 300000), toClient = pattern(2, 0, 100000);
    for (size_t at = 0; at < toUpstream.size(); at += 8192)
        library->post(message(MSG_TCP_SEND, id, toUpstream.substr(at, 8192)));
    library->post(message(MSG_TCP_SEND, id, ""));
    for (size_t at = 0; at < toClient.size(); at += 8192)
        library->post(message(MSG_TCP_RECEIVE, id, toClient.substr(at, 8192)));
    library->post(message(MSG_TCP_RECEIVE, id, ""));
    EXPECT_EQ(readBytes(client, toClient.size() + 1), toClient);  // then its end
    EXPECT_EQ(readBytes(upstream, toUpstream.size() + 1), toUpstream);
    Event closed = library->nextNotReadiness();
    EXPECT_EQ(closed.code, MSG_TCP_CLOSED);
    EXPECT_EQ(closed.id, id);
    close(client);
    close(upstream);

    // Released behind posted data: the client's next bytes follow it directly.
    client = connectTcp(listenAddress(0));
    upstream = connectFiltered(*library, up, client, id);
    for (size_t at = 0; at < toUpstream.size(); at += 8192)
        library->post(message(MSG_TCP_SEND, id, toUpstream.substr(at, 8192)));
    ASSERT_EQ(library->write(message(MSG_TCP_DISABLE_FILTERING, id, "")).status, 0u);
    ASSERT_EQ(send(client, "tail", 4, 0), 4);
    EXPECT_EQ(readBytes(upstream, toUpstream.size() + 4), toUpstream + "tail");
    close(client);
    close(upstream);
}

// A library that posts far more than the destination takes, of its own (not data read from the
// source, which stops): beyond the hard limit the connection is reset and the library told it
// closed. Nothing is dropped unannounced, and what it posts after that is dropped, unanswered.
TEST_P(PostedWrites, PostingFarBeyondTheBoundResetsTheConnectionAndSaysSo) {
    Upstream up(4096);
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    uint64_t id = 0;
    int client = connectTcp(listenAddress(0));
    int upstream = connectFiltered(*library, up, client, id);
    const std::string chunk(8192, 'x');
    Event closed;
    for (int i = 0; i < 2048 && closed.code != MSG_TCP_CLOSED; ++i) {  // 16 MiB at most
        library->post(message(MSG_TCP_RECEIVE, id, chunk));
        if (i % 16 == 15) closed = library->nextNotReadiness(1);
    }
    if (closed.code != MSG_TCP_CLOSED) closed = library->nextNotReadiness();
    EXPECT_EQ(closed.code, MSG_TCP_CLOSED);
    EXPECT_EQ(closed.id, id);
    EXPECT_LE(driver_->largestHeldBytes(), HARD_LIMIT);
    // A reset, not an end in order: the client never sees the stream end as if complete.
    char byte;
    ssize_t n = 0;
    while (waitReadable(client, LIMIT_MS) && (n = recv(client, &byte, 1, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    // The id is gone: posted data for it is dropped without a reply, answered requests get 1168.
    library->post(message(MSG_TCP_RECEIVE, id, "late"));
    EXPECT_EQ(library->write(message(MSG_TCP_SUSPEND, id, "")).status, 1168u);
    close(client);
    close(upstream);
}

}  // namespace
