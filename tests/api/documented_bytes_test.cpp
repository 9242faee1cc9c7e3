// The byte-by-byte examples of docs/messages.md are what the library writes (on Linux also the
// OPEN of the device link): a driver written from the document agrees with the library.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

bool isHexByte(const std::string& token) {
    return token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
           std::isxdigit(static_cast<unsigned char>(token[1]));
}

// The bytes of every fenced block of hex dump lines: on each line, the two-digit hex tokens up
// to the first other token (the comment).
std::vector<Bytes> hexBlocks(const std::string& path) {
    std::ifstream file(path);
    std::vector<Bytes> blocks;
    bool inBlock = false;
    Bytes current;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("```", 0) == 0) {
            if (inBlock && !current.empty()) blocks.push_back(current);
            current.clear();
            inBlock = !inBlock;
            continue;
        }
        if (!inBlock) continue;
        std::istringstream tokens(line);
        for (std::string token; tokens >> token && isHexByte(token);)
            current.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
    }
    return blocks;
}

Bytes writeOf(const DriverDouble& driver, uint32_t code) {
    for (const RecordedRequest& request : driver.requests())
        if (request.kind == RecordedRequest::Write && request.message.code == code) return request.raw;
    return {};
}

TEST(DocumentedBytes, UdpSendOpenAndTcpSendExamplesMatchTheLibrarysRequests) {
    const std::vector<Bytes> blocks = hexBlocks(ZORV_DOCS_DIR "/messages.md");
    ASSERT_EQ(blocks.size(), 3u) << "the UDP request, then the OPEN and the WRITE of the worked exchange";
    const Bytes& udpExample = blocks[0];
    const Bytes& openExample = blocks[1];
    const Bytes& tcpWriteExample = blocks[2];
    ASSERT_GT(tcpWriteExample.size(), 16u);

    TempHostRoot root;
    DriverDouble driver("Ctrldocs");
    RecordingHandler handler;
    ASSERT_EQ(zorv_init("docs", &handler), ZORV_STATUS_OK);
    _ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORV_FILTER;
    connection.ipFamily = 2;
    driver.queueMessages({tcpConnected(7, connection), udpCreated(42, _ZORV_UDP_ENDPOINT{})});
    ASSERT_TRUE(handler.waitFor(Callback::UdpCreated, 1, 10s));

    const Address to = ipv4Address(0x0A000007, 53);
    EXPECT_EQ(zorv_udpPostSend(42, to.data(), "hello", 5, nullptr), ZORV_STATUS_OK);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(zorv_tcpPostSend(7, request.data(), int(request.size())), ZORV_STATUS_OK);
    ASSERT_TRUE(driver.waitForRequests(3, 10s));  // the address query and the two writes
    zorv_free();

    EXPECT_EQ(writeOf(driver, 11), udpExample);
    // The worked exchange shows the link header (op WRITE, size) before the message.
    EXPECT_EQ(tcpWriteExample[0], 2u);
    EXPECT_EQ(tcpWriteExample[12], tcpWriteExample.size() - 16);
    EXPECT_EQ(writeOf(driver, 3), Bytes(tcpWriteExample.begin() + 16, tcpWriteExample.end()));
#if !defined(_WIN32)
    // The library asks for the shared rings and posted writes unless told not to
    // ($ZORV_LINK_SHARED_RINGS=0, $ZORV_LINK_POSTED_WRITES=0).
    const char* rings = std::getenv("ZORV_LINK_SHARED_RINGS");
    const char* posted = std::getenv("ZORV_LINK_POSTED_WRITES");
    if ((rings == nullptr || std::string(rings) != "0") && (posted == nullptr || std::string(posted) != "0")) {
        EXPECT_EQ(driver.lastOpen(), openExample);
    }
#else
    ASSERT_EQ(openExample.size(), 20u);  // an open is no datagram here: only its shape is held
#endif
}

}  // namespace
