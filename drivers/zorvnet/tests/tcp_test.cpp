#include "harness.h"

namespace {

using namespace zorvtest;
using zorvapi::_ZORV_TCP_CONNECTION;

class TcpForward : public OnEachTransport<> {
protected:
    // A client through the driver up to the point where the library sees it connected.
    struct Link {
        int client = -1, upstream = -1;
        uint64_t id = 0;
        ~Link() {
            if (client >= 0) close(client);
            if (upstream >= 0) close(upstream);
        }
    };

    void connectFiltered(DeviceClient& library, Upstream& up, Link& link, size_t pair = 0) {
        link.client = connectTcp(listenAddress(pair));
        ASSERT_GE(link.client, 0);
        Event request = library.next();
        ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
        ASSERT_EQ(request.payload.size(), 67u);
        ASSERT_EQ(library.write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
        link.upstream = up.accept();
        ASSERT_GE(link.upstream, 0);
        Event connected = library.next();
        ASSERT_EQ(connected.code, MSG_TCP_CONNECTED);
        ASSERT_EQ(connected.id, request.id);
        link.id = request.id;
    }
};
INSTANTIATE_TEST_SUITE_P(, TcpForward, eachSetup(), setupName);

TEST_P(TcpForward, FilteredConnectionIsReportedCarriedAndClosedInOrder) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    link.client = connectTcp(listenAddress(0));
    ASSERT_GE(link.client, 0);

    Event request = library->next();
    ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    ASSERT_EQ(request.payload.size(), 67u);
    _ZORV_TCP_CONNECTION record;
    std::memcpy(&record, request.payload.data(), sizeof record);
    EXPECT_EQ(unsigned(record.filteringFlags), unsigned(zorvapi::ZORV_FILTER));
    EXPECT_EQ(int(record.direction), int(zorvapi::ZORV_DIRECTION_OUT));
    EXPECT_EQ(unsigned(record.ipFamily), 2u);
    unsigned char upstreamSlot[28];
    zorvnet::addressToSlot(loopback(up.port()), upstreamSlot);
    EXPECT_EQ(std::memcmp(record.remoteAddress, upstreamSlot, 28), 0);
    unsigned char clientSlot[28];
    zorvnet::Address clientAddress;
    clientAddress.length = sizeof clientAddress.storage;
    getsockname(link.client, clientAddress.get(), &clientAddress.length);
    zorvnet::addressToSlot(clientAddress, clientSlot);
    EXPECT_EQ(std::memcmp(record.localAddress, clientSlot, 28), 0);

    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).size, 83u);
    link.upstream = up.accept();
    ASSERT_GE(link.upstream, 0);
    Event connected = library->next();
    ASSERT_EQ(connected.code, MSG_TCP_CONNECTED);
    std::memcpy(&record, connected.payload.data(), sizeof record);
    EXPECT_EQ(unsigned(record.filteringFlags), unsigned(zorvapi::ZORV_FILTER));
    link.id = connected.id;

    // The address query answers the 28-byte local address.
    Reply query = library->completion(library->sendRequest(3, 0x220194, 44, message(0, link.id, std::string(28, '\0'))));
    ASSERT_EQ(query.status, 0u);
    ASSERT_EQ(query.body.size(), 44u);
    EXPECT_EQ(query.body.substr(16), std::string(reinterpret_cast<char*>(clientSlot), 28));

    // Send direction: client -> event -> request -> upstream, then readiness.
    ASSERT_EQ(send(link.client, "hello", 5, 0), 5);
    Event sent = library->next();
    ASSERT_EQ(sent.code, MSG_TCP_SEND);
    EXPECT_EQ(sent.payload, "hello");
    ASSERT_EQ(library->write(message(MSG_TCP_SEND, link.id, "HELLO!")).size, 22u);
    EXPECT_EQ(readBytes(link.upstream, 6), "HELLO!");
    EXPECT_EQ(library->next().code, MSG_TCP_CAN_SEND);

    // Receive direction.
    ASSERT_EQ(send(link.upstream, "world", 5, 0), 5);
    Event received = library->next();
    ASSERT_EQ(received.code, MSG_TCP_RECEIVE);
    EXPECT_EQ(received.payload, "world");
    ASSERT_EQ(library->write(message(MSG_TCP_RECEIVE, link.id, "w0rld")).status, 0u);
    EXPECT_EQ(readBytes(link.client, 5), "w0rld");
    EXPECT_EQ(library->next().code, MSG_TCP_CAN_RECEIVE);

    // Half-close from the client: an empty event; the empty request shuts the upstream side.
    shutdown(link.client, SHUT_WR);
    Event end = library->next();
    EXPECT_EQ(end.code, MSG_TCP_SEND);
    EXPECT_TRUE(end.payload.empty());
    ASSERT_EQ(library->write(message(MSG_TCP_SEND, link.id, "")).status, 0u);
    EXPECT_TRUE(streamEnds(link.upstream));
    // The other direction still carries data.
    ASSERT_EQ(send(link.upstream, "late", 4, 0), 4);
    Event late = library->nextNotReadiness();
    EXPECT_EQ(late.payload, "late");
    ASSERT_EQ(library->write(message(MSG_TCP_RECEIVE, link.id, "late")).status, 0u);
    EXPECT_EQ(readBytes(link.client, 4), "late");

    shutdown(link.upstream, SHUT_WR);
    Event upEnd = library->nextNotReadiness();
    EXPECT_EQ(upEnd.code, MSG_TCP_RECEIVE);
    EXPECT_TRUE(upEnd.payload.empty());
    ASSERT_EQ(library->write(message(MSG_TCP_RECEIVE, link.id, "")).status, 0u);
    EXPECT_TRUE(streamEnds(link.client));
    Event closed = library->nextNotReadiness();
    EXPECT_EQ(closed.code, MSG_TCP_CLOSED);
    EXPECT_EQ(closed.id, link.id);
    EXPECT_EQ(closed.payload.size(), 67u);
    // The id is gone.
    EXPECT_EQ(library->write(message(MSG_TCP_SEND, link.id, "x")).status, 1168u);
}

TEST_P(TcpForward, ConnectAnswerRedirectsOrBlocks) {
    Upstream up, other;
    startDriver({{false, up.port()}});
    auto library = openLibrary();

    // Redirect: the changed remote address is where the connection goes.
    Link redirected;
    redirected.client = connectTcp(listenAddress(0));
    Event request = library->next();
    ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    zorvnet::addressToSlot(loopback(other.port()), reinterpret_cast<unsigned char*>(&request.payload[39]));
    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
    redirected.upstream = other.accept();
    ASSERT_GE(redirected.upstream, 0);
    Event connected = library->next();
    ASSERT_EQ(connected.code, MSG_TCP_CONNECTED);
    EXPECT_EQ(connected.payload.substr(39, 28), request.payload.substr(39, 28));

    // Block: the client is closed and the library hears nothing more of it.
    Link blocked;
    blocked.client = connectTcp(listenAddress(0));
    request = library->next();
    ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    request.payload[0] = char(zorvapi::ZORV_BLOCK);
    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
    EXPECT_TRUE(streamEnds(blocked.client));
    EXPECT_EQ(up.accept(200), -1);
    // A second answer to the same request is refused.
    EXPECT_NE(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);

    // An upstream that refuses: the client is closed, nothing is reported connected.
    Link refused;
    refused.client = connectTcp(listenAddress(0));
    request = library->next();
    uint16_t deadPort;
    {
        Upstream gone;
        deadPort = gone.port();
    }
    zorvnet::addressToSlot(loopback(deadPort), reinterpret_cast<unsigned char*>(&request.payload[39]));
    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
    EXPECT_TRUE(streamEnds(refused.client));
    EXPECT_EQ(library->next(200).code, 0xffffffffu);
}

TEST_P(TcpForward, RulesBlockOrPassWithoutEvents) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    zorvapi::_ZORV_RULE rule;
    std::memset(&rule, 0, sizeof rule);
    rule.protocol = 6;
    rule.action = zorvapi::ZORV_BLOCK;
    std::string bytes(reinterpret_cast<char*>(&rule), sizeof rule);
    ASSERT_EQ(library->write(message(MSG_ADD_RULE_0, 0, bytes)).status, 0u);
    Link blocked;
    blocked.client = connectTcp(listenAddress(0));
    EXPECT_TRUE(streamEnds(blocked.client));

    // A pass rule placed first: relayed directly, no events.
    rule.action = 0;
    bytes.assign(reinterpret_cast<char*>(&rule), sizeof rule);
    ASSERT_EQ(library->write(message(MSG_ADD_RULE_1, 0, bytes)).status, 0u);
    Link passed;
    passed.client = connectTcp(listenAddress(0));
    passed.upstream = up.accept();
    ASSERT_GE(passed.upstream, 0);
    ASSERT_EQ(send(passed.client, "ping", 4, 0), 4);
    EXPECT_EQ(readBytes(passed.upstream, 4), "ping");
    ASSERT_EQ(send(passed.upstream, "pong", 4, 0), 4);
    EXPECT_EQ(readBytes(passed.client, 4), "pong");
    EXPECT_EQ(library->next(200).code, 0xffffffffu);

    // Deleting the rules filters again.
    ASSERT_EQ(library->write(message(MSG_DELETE_RULES, 0, "")).status, 0u);
    Link filtered;
    filtered.client = connectTcp(listenAddress(0));
    EXPECT_EQ(library->next().code, MSG_TCP_CONNECT_REQUEST);
}

TEST_P(TcpForward, SuspendStopsReadingUntilResume) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    ASSERT_EQ(library->write(message(MSG_TCP_SUSPEND, link.id, "")).status, 0u);
    ASSERT_EQ(send(link.client, "held", 4, 0), 4);
    EXPECT_EQ(library->next(200).code, 0xffffffffu);
    ASSERT_EQ(library->write(message(MSG_TCP_RESUME, link.id, "")).status, 0u);
    Event e = library->next();
    EXPECT_EQ(e.code, MSG_TCP_SEND);
    EXPECT_EQ(e.payload, "held");
}

// A release hands the undelivered events' data straight on and relays the rest directly:
// every byte arrives once, in order.
TEST_P(TcpForward, ReleaseMidStreamLosesAndDuplicatesNothing) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    ASSERT_EQ(send(link.client, "one,", 4, 0), 4);
    Event first = library->next();
    ASSERT_EQ(first.payload, "one,");
    ASSERT_EQ(library->write(message(MSG_TCP_SEND, link.id, first.payload)).status, 0u);
    ASSERT_TRUE(awaitQueued(16, true));  // its readiness event alone, undelivered: no read outstanding
    ASSERT_EQ(library->outstandingRead(), 0u);
    size_t before = driver_->queuedEventBytes();
    ASSERT_EQ(send(link.client, "two,", 4, 0), 4);
    ASSERT_TRUE(awaitQueued(before + 20));  // "two," waits as an event
    ASSERT_EQ(library->write(message(MSG_TCP_DISABLE_FILTERING, link.id, "")).status, 0u);
    ASSERT_EQ(send(link.client, "three", 5, 0), 5);
    EXPECT_EQ(readBytes(link.upstream, 13), "one,two,three");
    ASSERT_EQ(send(link.upstream, "back", 4, 0), 4);
    EXPECT_EQ(readBytes(link.client, 4), "back");
    // Released: no data events; the close is still reported.
    close(link.client);
    link.client = -1;
    shutdown(link.upstream, SHUT_WR);
    EXPECT_TRUE(streamEnds(link.upstream));
    Event closed = library->next();
    EXPECT_EQ(closed.code, MSG_TCP_CLOSED);
    EXPECT_EQ(closed.id, link.id);
}

// A peer that does not read: the driver refuses writes with 0 bytes instead of buffering,
// and reports readiness once the peer has drained.
TEST_P(TcpForward, SlowPeerGetsRefusalsThenReadiness) {
    Upstream up(4096);
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    std::string chunk(8192, 'a');
    size_t accepted = 0;
    bool refused = false;
    for (int i = 0; i < 4096 && !refused; ++i) {
        for (char& c : chunk) c = char('a' + i % 26);
        Reply r = library->write(message(MSG_TCP_SEND, link.id, chunk));
        ASSERT_EQ(r.status, 0u);
        if (r.size == 0)
            refused = true;
        else
            accepted += chunk.size();
    }
    ASSERT_TRUE(refused) << "the driver buffered " << accepted << " bytes without refusing";
    std::string got = readBytes(link.upstream, accepted);
    ASSERT_EQ(got.size(), accepted);
    for (size_t i = 0; i < got.size(); i += 8192) EXPECT_EQ(got[i], char('a' + (i / 8192) % 26)) << i;
    Event ready = library->next();
    EXPECT_EQ(ready.code, MSG_TCP_CAN_SEND);
    EXPECT_EQ(library->write(message(MSG_TCP_SEND, link.id, chunk)).size, 16 + chunk.size());
}

// A library that does not read: the driver stops reading the sockets instead of queueing
// without bound, and nothing is lost once the library reads again.
TEST_P(TcpForward, SlowLibraryStopsTheReadsAndLosesNothing) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    int flags = O_NONBLOCK;
    ASSERT_EQ(fcntl(link.client, F_SETFL, flags), 0);
    std::string chunk(65536, 'z');
    size_t written = 0;
    const size_t bound = 64u << 20;
    for (;;) {
        ssize_t n = send(link.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += size_t(n);
            ASSERT_LT(written, bound) << "the driver never stopped reading";
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        // Kernel buffers are full only once the driver has stopped reading.
        if (waitReadable(link.client, 0)) break;
        pollfd p{link.client, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) break;
    }
    EXPECT_LE(driver_->queuedEventBytes(), (size_t(1) << 20) + 64 * 16400);
    size_t received = 0;
    while (received < written) {
        Event e = library->next();
        ASSERT_EQ(e.code, MSG_TCP_SEND);
        ASSERT_LE(library->lastBatchSize(), 163840u);
        received += e.payload.size();
    }
    EXPECT_EQ(received, written);
}

TEST_P(TcpForward, SocketOptionsApplyToTheUpstreamAndUnknownOnesAreRefused) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    auto option = [](uint32_t name, uint32_t value) {
        std::string p;
        putU32(p, 0x401);
        putU32(p, 0);
        putU32(p, 0x200);
        putU32(p, 0x300);
        putU32(p, name);
        putU32(p, 4);
        putU32(p, value);
        return p + std::string(3, '\0');
    };
    EXPECT_EQ(library->write(message(MSG_TCP_SET_SOCKOPT, link.id, option(1, 1))).size, 47u);
    EXPECT_EQ(library->write(message(MSG_TCP_SET_SOCKOPT, link.id, option(2, 1))).status, 0u);
    EXPECT_EQ(library->write(message(MSG_TCP_SET_SOCKOPT, link.id, option(99, 1))).status, 50u);
    std::string shortened = option(1, 1);
    shortened.pop_back();  // length no longer option length + 27
    EXPECT_EQ(library->write(message(MSG_TCP_SET_SOCKOPT, link.id, shortened)).status, 87u);
}

// When the library goes, what it filtered is closed; a new library starts afresh.
TEST_P(TcpForward, LibraryGoneClosesFilteredConnections) {
    Upstream up;
    startDriver({{false, up.port()}});
    Link link;
    {
        auto library = openLibrary();
        connectFiltered(*library, up, link);
    }
    EXPECT_TRUE(streamEnds(link.client));
    EXPECT_TRUE(streamEnds(link.upstream));
}

// An empty datagram is a malformed request, not the library leaving: the session, its
// filtered connection and its rules stay.
TEST_P(TcpForward, EmptyDatagramIsDroppedAndTheSessionGoesOn) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    library->sendRaw("");
    ASSERT_EQ(library->write(message(MSG_TCP_SEND, link.id, "after")).status, 0u);
    EXPECT_EQ(readBytes(link.upstream, 5), "after");
    // A second library is still refused: the first one holds the device.
    DeviceClient second(devicePath_);
    EXPECT_EQ(second.open().status, 32u);
}

// Events fill a read with whole messages only.
TEST_P(TcpForward, ReadsHoldWholeEventsOnly) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link a, b, c;
    a.client = connectTcp(listenAddress(0));
    b.client = connectTcp(listenAddress(0));
    c.client = connectTcp(listenAddress(0));
    ASSERT_TRUE(awaitQueued(3 * 83));
    EXPECT_EQ(library->next(LIMIT_MS, 200).code, MSG_TCP_CONNECT_REQUEST);
    EXPECT_EQ(library->lastBatchSize(), 166u);  // two of 83 bytes fit in 200, the third waits
    EXPECT_EQ(library->next(LIMIT_MS, 200).code, MSG_TCP_CONNECT_REQUEST);
    EXPECT_EQ(library->next(LIMIT_MS, 200).code, MSG_TCP_CONNECT_REQUEST);
    EXPECT_EQ(library->lastBatchSize(), 83u);
}

// Data waiting in a socket is taken in large reads, but the library still gets it as events of at
// most 8 KiB, in order and with the end of stream after them, in either direction.
TEST_P(TcpForward, LargeReadsArriveAsChunkedEventsInOrderThenTheEnd) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    Link link;
    connectFiltered(*library, up, link);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 8192);
    for (bool fromClient : {true, false}) {
        SCOPED_TRACE(fromClient ? "client side" : "upstream side");
        // Suspended while the bytes and the end of stream arrive: the reads after the resume
        // find them all waiting.
        ASSERT_EQ(library->write(message(MSG_TCP_SUSPEND, link.id, "")).status, 0u);
        int source = fromClient ? link.client : link.upstream;
        ASSERT_EQ(send(source, data.data(), data.size(), 0), ssize_t(data.size()));
        shutdown(source, SHUT_WR);
        ASSERT_EQ(library->write(message(MSG_TCP_RESUME, link.id, "")).status, 0u);
        std::string got;
        for (;;) {
            Event e = library->nextNotReadiness();
            ASSERT_EQ(e.code, fromClient ? MSG_TCP_SEND : MSG_TCP_RECEIVE);
            ASSERT_EQ(e.id, link.id);
            ASSERT_LE(e.payload.size(), 8192u);
            if (e.payload.empty()) break;
            got += e.payload;
        }
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the bytes came out of order";
    }
}

}  // namespace
