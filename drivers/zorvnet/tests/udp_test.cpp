#include "harness.h"

namespace {

using namespace zorvtest;

struct UdpSocket {
    int fd;
    UdpSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        zorvnet::Address a = loopback();
        bind(fd, a.get(), a.length);
    }
    ~UdpSocket() { close(fd); }
    uint16_t port() const { return portOf(fd); }
    void sendTo(const zorvnet::Address& to, const std::string& data) {
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, to.get(), to.length), ssize_t(data.size()));
    }
    std::string receive(zorvnet::Address* from = nullptr) {
        if (!waitReadable(fd, LIMIT_MS)) return "<none>";
        char buffer[65536];
        zorvnet::Address source;
        source.length = sizeof source.storage;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, source.get(), &source.length);
        if (from) *from = source;
        return n < 0 ? "<error>" : std::string(buffer, size_t(n));
    }
};

// Options header, options, address slot, data.
std::string datagram(const zorvnet::Address& remote, const std::string& data, const std::string& options = "") {
    std::string p;
    putU32(p, options.empty() ? 0 : 7);
    putU32(p, uint32_t(options.size()));
    p += options;
    unsigned char slot[28];
    zorvnet::addressToSlot(remote, slot);
    p.append(reinterpret_cast<char*>(slot), 28);
    return p + data;
}

class UdpForward : public OnEachTransport<> {};
INSTANTIATE_TEST_SUITE_P(, UdpForward, eachSetup(), setupName);

TEST_P(UdpForward, EndpointDatagramsBothWaysAndIdleClose) {
    UdpSocket upstream, client;
    startDriver({{true, upstream.port()}}, 1000);
    auto library = openLibrary();

    client.sendTo(listenAddress(0), "question");
    Event created = library->next();
    ASSERT_EQ(created.code, MSG_UDP_CREATED);
    ASSERT_EQ(created.payload.size(), 34u);
    EXPECT_EQ(uint8_t(created.payload[4]), 2);  // ipFamily of the endpoint record
    Event sent = library->next();
    ASSERT_EQ(sent.code, MSG_UDP_SEND);
    ASSERT_EQ(sent.id, created.id);
    EXPECT_EQ(sent.payload, datagram(loopback(upstream.port()), "question"));

    // Options travel with the request; the datagram goes to the address it names.
    ASSERT_EQ(library->write(message(MSG_UDP_SEND, sent.id, datagram(loopback(upstream.port()), "QUESTION", "opts"))).status, 0u);
    zorvnet::Address endpointAddress;
    EXPECT_EQ(upstream.receive(&endpointAddress), "QUESTION");
    EXPECT_EQ(library->next().code, MSG_UDP_CAN_SEND);

    upstream.sendTo(endpointAddress, "answer");
    Event received = library->next();
    ASSERT_EQ(received.code, MSG_UDP_RECEIVE);
    EXPECT_EQ(received.payload, datagram(loopback(upstream.port()), "answer"));
    ASSERT_EQ(library->write(message(MSG_UDP_RECEIVE, received.id, datagram(loopback(upstream.port()), "ANSWER"))).status, 0u);
    zorvnet::Address from;
    EXPECT_EQ(client.receive(&from), "ANSWER");
    EXPECT_EQ(from.key(), listenAddress(0).key());
    EXPECT_EQ(library->next().code, MSG_UDP_CAN_RECEIVE);

    // The same client address is the same endpoint.
    client.sendTo(listenAddress(0), "again");
    Event again = library->next();
    EXPECT_EQ(again.code, MSG_UDP_SEND);
    EXPECT_EQ(again.id, created.id);

    // Malformed datagram requests are refused.
    std::string negative = datagram(loopback(upstream.port()), "x");
    negative.replace(4, 4, std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(library->write(message(MSG_UDP_SEND, sent.id, negative)).status, 87u);
    EXPECT_EQ(library->write(message(MSG_UDP_SEND, sent.id, "short")).status, 87u);

    // Idle past the timeout (on the driver's clock): the endpoint closes.
    clock_.advance(999);
    driver_->wake();
    EXPECT_EQ(library->next(200).code, 0xffffffffu);
    clock_.advance(1);
    driver_->wake();
    Event closed = library->next();
    EXPECT_EQ(closed.code, MSG_UDP_CLOSED);
    EXPECT_EQ(closed.id, created.id);
    EXPECT_EQ(closed.payload, created.payload);
}

// Each endpoint's idle time counts from its own last datagram: the one that went quiet first
// closes, one active since lives on, and then closes on its own time.
TEST_P(UdpForward, EndpointsCloseInTheOrderTheyWentIdle) {
    busyPollUs_ = 0;  // the loop that always sleeps in epoll_wait; the other tests poll first
    UdpSocket upstream, first, second;
    startDriver({{true, upstream.port()}}, 1000);
    auto library = openLibrary();
    auto endpointOf = [&](UdpSocket& client, const std::string& data) {
        client.sendTo(listenAddress(0), data);
        Event e = library->nextNotReadiness();
        if (e.code == MSG_UDP_CREATED) e = library->nextNotReadiness();
        EXPECT_EQ(e.code, MSG_UDP_SEND) << data;
        return e.id;
    };
    uint64_t a = endpointOf(first, "a1");
    uint64_t b = endpointOf(second, "b1");
    ASSERT_NE(a, b);

    clock_.advance(600);
    EXPECT_EQ(endpointOf(first, "a2"), a);
    clock_.advance(400);  // the second endpoint's 1000 ms are up, the first has 600 left
    driver_->wake();
    Event closed = library->nextNotReadiness();
    EXPECT_EQ(closed.code, MSG_UDP_CLOSED);
    EXPECT_EQ(closed.id, b);
    EXPECT_EQ(endpointOf(first, "a3"), a);  // still the same endpoint, and active again

    clock_.advance(1000);
    driver_->wake();
    closed = library->nextNotReadiness();
    EXPECT_EQ(closed.code, MSG_UDP_CLOSED);
    EXPECT_EQ(closed.id, a);
}

TEST_P(UdpForward, ReleasedEndpointRelaysDirectlyIncludingUndeliveredDatagrams) {
    UdpSocket upstream, client;
    startDriver({{true, upstream.port()}});
    auto library = openLibrary();
    client.sendTo(listenAddress(0), "first");
    Event created = library->next();
    ASSERT_EQ(created.code, MSG_UDP_CREATED);
    Event sent = library->next();
    ASSERT_EQ(sent.payload.substr(36), "first");
    client.sendTo(listenAddress(0), "second");
    ASSERT_TRUE(awaitQueued(16 + 36 + 6));  // waits undelivered
    ASSERT_EQ(library->write(message(MSG_UDP_DISABLE_FILTERING, created.id, "")).status, 0u);
    zorvnet::Address endpointAddress;
    EXPECT_EQ(upstream.receive(&endpointAddress), "second");
    upstream.sendTo(endpointAddress, "reply");
    EXPECT_EQ(client.receive(), "reply");
    client.sendTo(listenAddress(0), "third");
    EXPECT_EQ(upstream.receive(), "third");
    EXPECT_EQ(library->next(200).code, 0xffffffffu);
}

}  // namespace
