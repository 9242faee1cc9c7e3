#include "harness.h"

namespace {

using namespace zorvtest;

class DeviceLink : public DriverFixture {};

TEST_F(DeviceLink, SocketIsPrivateAndServesOneLibraryAtATime) {
    ASSERT_EQ(chmod((root_ + "/devices").c_str(), 0755), 0);
    startDriver({{false, 1}});
    struct stat info {};
    ASSERT_EQ(stat(devicePath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((root_ + "/devices").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto first = openLibrary();
    DeviceClient second(devicePath_);
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.open().status, 32u);  // ERROR_SHARING_VIOLATION

    // Once the first library has gone, another may open.
    first.reset();
    for (int i = 0; i < 100; ++i) {
        DeviceClient third(devicePath_);
        Reply r = third.open();
        if (r.status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the device stayed taken after its library closed";
}

TEST_F(DeviceLink, RequestsBeforeOpenAreRefused) {
    startDriver({{false, 1}});
    DeviceClient library(devicePath_);
    Reply r = library.completion(library.sendRequest(1, 0, 163840, ""));
    EXPECT_EQ(r.status, 6u);  // ERROR_INVALID_HANDLE
}

TEST_F(DeviceLink, ReadPendsUntilCancelledWithOperationAborted) {
    startDriver({{false, 1}});
    auto library = openLibrary();
    uint32_t tag = library->sendRequest(1, 0, 163840, "");
    Reply pending = library->receive();
    EXPECT_EQ(pending.op, 0x81u);
    EXPECT_EQ(pending.tag, tag);
    library->sendRequest(4, 0, 0, "", tag);
    Reply done = library->receive();
    EXPECT_EQ(done.op, 0x82u);
    EXPECT_EQ(done.tag, tag);
    EXPECT_EQ(done.status, 995u);
    EXPECT_EQ(done.size, 0u);
}

// Every malformed or unexpected request gets a completion with an error status (or a refusal
// of 0 bytes), and the driver goes on serving.
TEST_F(DeviceLink, UntrustedRequestsGetClearRefusals) {
    startDriver({{false, 1}});
    auto library = openLibrary();
    std::string sockopt;
    putU32(sockopt, 0x401);
    putU32(sockopt, 0);
    putU32(sockopt, 0x200);
    putU32(sockopt, 0x300);
    putU32(sockopt, 1);
    putU32(sockopt, 0xfffffff0u);  // a huge option length
    sockopt += std::string(7, '\0');
    std::string rule(83, '\0');
    struct Case {
        const char* name;
        uint32_t op, status, size;
        std::string body;
    } cases[] = {
        {"unknown operation", 9, 0, 0, ""},
        {"read too small for any event", 1, 0, 8, ""},
        {"write size differs from datagram", 2, 0, 100, message(MSG_DELETE_RULES, 0, "")},
        {"message length past the datagram", 2, 0, 16, message(MSG_DELETE_RULES, 0, "").replace(12, 4, std::string("\x40\0\0\0", 4))},
        {"write shorter than a header", 2, 0, 4, "abcd"},
        {"event code as request", 2, 0, 16, message(MSG_TCP_CONNECTED, 1, "")},
        {"code past the table", 2, 0, 16, message(200, 1, "")},
        {"unknown TCP id", 2, 0, 20, message(MSG_TCP_SEND, 12345, "data")},
        {"unknown UDP id", 2, 0, 16, message(MSG_UDP_SUSPEND, 12345, "")},
        {"huge socket option", 2, 0, 16 + 31, message(MSG_TCP_SET_SOCKOPT, 1, sockopt)},
        {"short rule", 2, 0, 16 + 82, message(MSG_ADD_RULE_0, 0, rule.substr(1))},
        {"unknown control code", 3, 0x220198, 44, message(0, 1, std::string(28, '\0'))},
        {"address query for unknown id", 3, 0x220194, 44, message(0, 77, std::string(28, '\0'))},
        {"address query with small output", 3, 0x220194, 20, message(0, 77, std::string(28, '\0'))},
    };
    for (const Case& c : cases) {
        Reply r = library->completion(library->sendRequest(c.op, c.status, c.size, c.body));
        EXPECT_EQ(r.op, 0x82u) << c.name;
        EXPECT_NE(r.status, 0u) << c.name;
        EXPECT_EQ(r.size, 0u) << c.name;
    }
    // A datagram larger than any request is refused too.
    Reply big = library->completion(library->sendRequest(2, 0, 400000, std::string(400000, 'x')));
    EXPECT_NE(big.status, 0u);

    // Still serving: a well-formed rule is taken whole.
    Reply ok = library->write(message(MSG_ADD_RULE_1, 0, rule));
    EXPECT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.size, 99u);
}

}  // namespace
