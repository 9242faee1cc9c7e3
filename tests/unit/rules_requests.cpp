// Rules and socket options against the driver double.
#include <string>
#include <vector>

#include "traffic_seam.h"

namespace {

using namespace zorvapi;
using zorvtest::Bytes;
using zorvtest::WriteRule;

using RulesTest = DeviceSeam;

_ZORV_RULE sampleRule() {
    _ZORV_RULE rule;
    auto* bytes = reinterpret_cast<unsigned char*>(&rule);
    for (size_t i = 0; i < sizeof(rule); ++i) bytes[i] = static_cast<unsigned char>(0x30 + i);
    return rule;
}

TEST_F(RulesTest, AddRuleSendsTheRuleUnderTheCodeOfItsPlacement) {
    _ZORV_RULE rule = sampleRule();
    Bytes ruleBytes(reinterpret_cast<unsigned char*>(&rule), reinterpret_cast<unsigned char*>(&rule) + 83);
    struct Case {
        int placement;
        uint32_t code;
    } cases[] = {{5, 16}, {-1, 16}, {1, 16}, {0, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placement);
        ASSERT_EQ(zorv_addRule(&rule, c.placement), ZORV_STATUS_OK);
        Bytes raw = rawWrites().back();
        EXPECT_EQ(raw.size(), 99u);
        EXPECT_EQ(raw, zorvtest::message(c.code, 0, ruleBytes));
    }
}

TEST_F(RulesTest, DeleteRulesSendsAHeaderOnly) {
    ASSERT_EQ(zorv_deleteRules(), ZORV_STATUS_OK);
    ASSERT_EQ(writeCount(), 1u);
    EXPECT_EQ(rawWrites()[0], zorvtest::message(zorvtest::DELETE_RULES, 0));
}

TEST_F(RulesTest, RuleRequestsPassTheWriteOutcomeOn) {
    _ZORV_RULE rule = sampleRule();
    driver.queueWriteRule(WriteRule::acceptZero());
    EXPECT_EQ(zorv_addRule(&rule, 0), ZORV_STATUS_FAILED);
    driver.queueWriteRule(WriteRule::fail(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(zorv_addRule(&rule, 1), ZORV_STATUS_WRITE_ERROR);
    driver.queueWriteRule(WriteRule::acceptZero());
    EXPECT_EQ(zorv_deleteRules(), ZORV_STATUS_FAILED);
    driver.queueWriteRule(WriteRule::fail(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(zorv_deleteRules(), ZORV_STATUS_WRITE_ERROR);
}

TEST_F(RulesTest, NullRuleIsRefusedWithoutWriting) {
    EXPECT_EQ(zorv_addRule(nullptr, 1), ZORV_STATUS_FAILED);
    EXPECT_EQ(writeCount(), 0u);
}

TEST_F(RulesTest, SocketOptionRecordOnTheWire) {
    newTcp(77);
    {
        // A dirty block of the request's size on the free list: the trailing bytes are zeroed.
        void* dirty = poolAlloc(47, 0);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xAB, 47);
        poolFree(dirty);
    }
    const char value[4] = {1, 2, 3, 4};
    ASSERT_EQ(zorv_tcpSetSockOpt(77, 0x1234, value, 4), ZORV_STATUS_OK);
    ASSERT_EQ(writeCount(), 1u);
    Bytes payload(31, 0);
    zorvtest::putU32(payload.data() + 0, 0x401);
    zorvtest::putU32(payload.data() + 8, 0x200);
    zorvtest::putU32(payload.data() + 12, 0x300);
    zorvtest::putU32(payload.data() + 16, 0x1234);
    zorvtest::putU32(payload.data() + 20, 4);
    memcpy(payload.data() + 24, value, 4);
    Bytes raw = rawWrites()[0];
    EXPECT_EQ(raw.size(), 47u);
    EXPECT_EQ(raw, zorvtest::message(zorvtest::TCP_SET_SOCKOPT, 77, payload));
}

// The option is checked before the id, and the id before anything is built.
TEST_F(RulesTest, SocketOptionChecksOptionThenId) {
    newTcp(77);
    const char value[8] = {};
    struct Case {
        uint64_t id;
        const char* optval;
        int optlen;
        _ZORV_STATUS status;
    } cases[] = {
        {77, value, 3, ZORV_STATUS_FAILED},       {78, value, 3, ZORV_STATUS_FAILED},
        {77, value, 0, ZORV_STATUS_FAILED},       {78, value, -5, ZORV_STATUS_FAILED},
        {77, nullptr, 4, ZORV_STATUS_FAILED},     {78, nullptr, 4, ZORV_STATUS_FAILED},
        {78, value, 4, ZORV_STATUS_NO_SUCH_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.optlen);
        EXPECT_EQ(zorv_tcpSetSockOpt(c.id, 1, c.optval, c.optlen), c.status);
    }
    IdTable* table = gContext.tcpTable;
    gContext.tcpTable = nullptr;
    EXPECT_EQ(zorv_tcpSetSockOpt(77, 1, value, 4), ZORV_STATUS_FAILED);
    gContext.tcpTable = table;
    EXPECT_EQ(writeCount(), 0u);

    driver.queueWriteRule(WriteRule::acceptZero());
    EXPECT_EQ(zorv_tcpSetSockOpt(77, 1, value, 8), ZORV_STATUS_FAILED);
    EXPECT_EQ(writes().back().length, 35u);
}

TEST_F(RulesTest, NoPoolBlockMeansFailedAndNothingWritten) {
    newTcp(77);
    _ZORV_RULE rule = sampleRule();
    const char value[4] = {};
    zorvHostSetHeapFailure(0, -1);
    EXPECT_EQ(zorv_addRule(&rule, 1), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_deleteRules(), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_tcpSetSockOpt(77, 1, value, 4), ZORV_STATUS_FAILED);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(writeCount(), 0u);
}

TEST_F(RulesTest, ClosedDeviceReportsNotOpen) {
    newTcp(77);
    closeDevice();
    _ZORV_RULE rule = sampleRule();
    const char value[4] = {};
    EXPECT_EQ(zorv_addRule(&rule, 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_addRule(nullptr, 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_deleteRules(), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_tcpSetSockOpt(77, 1, value, 4), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(writeCount(), 0u);
}

}  // namespace
