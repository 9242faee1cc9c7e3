// UDP through zorvnet and the library over real loopback sockets.
#include "e2e.h"

namespace {

using namespace e2e;
using namespace zorvapi;

// Passes every datagram on with an options record of its own, and notes what it saw.
class OptionsFilter : public PassThroughFilter {
public:
    // Counts events whose options are null or nonempty, so a good run leaves optionLengthsSeen at
    // zero.
    std::atomic<int> sends{0}, receives{0}, optionLengthsSeen{0};
    void onUdpSend(unsigned long long id, const unsigned char* remote, const char* buf, int len,
                   _ZORV_UDP_OPTIONS* options) override {
        ++sends;
        if (options == nullptr || options->optionsLength != 0) ++optionLengthsSeen;
        postWithOptions(true, id, remote, buf, len);
    }
    void onUdpReceive(unsigned long long id, const unsigned char* remote, const char* buf, int len,
                      _ZORV_UDP_OPTIONS* options) override {
        ++receives;
        if (options == nullptr || options->optionsLength != 0) ++optionLengthsSeen;
        postWithOptions(false, id, remote, buf, len);
    }

private:
    // Puts a record of its own with four option bytes in place of the one the event carried. The
    // send flag picks the direction, so each callback hands the datagram on the way it was already
    // going.
    static void postWithOptions(bool send, unsigned long long id, const unsigned char* remote, const char* buf,
                                int len) {
        unsigned char storage[8 + 4] = {};
        auto* options = reinterpret_cast<_ZORV_UDP_OPTIONS*>(storage);
        options->flags = 0x5;
        options->optionsLength = 4;
        std::memcpy(options->options, "\x01\x02\x03\x04", 4);
        if (send)
            zorv_udpPostSend(id, remote, buf, len, options);
        else
            zorv_udpPostReceive(id, remote, buf, len, options);
    }
};

TEST(UdpEndToEnd, EchoWithOptionsArrivesWhole) {
    OptionsFilter filter;
    UdpEcho server;
    Installation installation(udpPair(0, server.port()));
    ASSERT_EQ(zorv_init("zorvnet", &filter), ZORV_STATUS_OK);
    const uint16_t listen = installation.listenPort();
    ASSERT_NE(listen, 0);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(listen);
    // A connected UDP socket takes datagrams from this one peer only, so send and recv below need
    // no address.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const size_t sizes[] = {1, 512, 1472, 32768};
    int round = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // The seed goes 10, 11, 12, 13, so an echo left over from an earlier round cannot pass for
        // this one.
        const std::string datagram = pattern(size, uint32_t(10 + round++));
        ASSERT_EQ(send(fd, datagram.data(), datagram.size(), 0), ssize_t(size));
        // The buffer is larger than the biggest datagram sent, so recv does not cut an overlong
        // answer to the expected size; it shows as a wrong n.
        std::string back(65536, '\0');
        ASSERT_TRUE(waitFor(fd, POLLIN, deadlineIn(LIMIT_MS)));
        ssize_t n = recv(fd, back.data(), back.size(), 0);
        ASSERT_EQ(n, ssize_t(size));
        back.resize(size_t(n));
        EXPECT_TRUE(back == datagram);
    }
    close(fd);
    EXPECT_EQ(filter.udpSockets.load(), 1u);  // one client address, one endpoint
    // Four sizes, each sent once and echoed once.
    EXPECT_EQ(filter.sends.load(), 4);
    EXPECT_EQ(filter.receives.load(), 4);
    EXPECT_EQ(filter.optionLengthsSeen.load(), 0);  // the driver's events carry empty options
}

}  // namespace
