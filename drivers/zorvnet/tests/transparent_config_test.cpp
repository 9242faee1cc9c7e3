// The transparent-mode options, on the command line and in the service key.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "config.h"
#include "netrules.h"
#include "service.h"

namespace {

using namespace zorvnet;

TEST(TransparentOptions, ParseAndRefuseMalformedOnes) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"--transparent"}, true},  // pairs are optional beside it
        {{"--transparent", "--inbound=80,443", "--exclude-uid=0", "--exclude-uid=1000,1001", "--mark=0x100"}, true},
        {{"--transparent", "tcp:127.0.0.1:1=127.0.0.1:2"}, true},
        {{"--inbound=80"}, false},  // only with --transparent
        {{"--transparent", "--inbound="}, false},
        {{"--transparent", "--inbound=0"}, false},
        {{"--transparent", "--inbound=65536"}, false},
        {{"--transparent", "--inbound=80,x"}, false},
        {{"--transparent", "--exclude-uid=-1"}, false},
        {{"--transparent", "--exclude-uid=4294967295"}, false},  // (uid_t)-1 is no user
        {{"--transparent", "--mark=0"}, false},
        {{"--transparent", "--mark=ffffffff"}, false},  // mark + 1 would wrap
        {{"--transparent", "--mark=0x123456789"}, false},
        {{"--transparent", "--mark=12g4"}, false},
        {{"--transparent", "--cgroup=a", "--cgroup=/b//c/", "--unattached=reset"}, true},
        {{"--cgroup=a"}, false},  // only with --transparent
        {{"--transparent", "--cgroup=../a"}, false},
        {{"--transparent", "--cgroup="}, false},
        {{"--unattached=pass", "tcp:127.0.0.1:1=127.0.0.1:2"}, true},  // forward pairs too
        {{"--unattached=drop", "tcp:127.0.0.1:1=127.0.0.1:2"}, false},
    };
    for (const Case& c : cases) {
        Config config;
        std::string error;
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(parseCommandLine(c.args, config, error), c.ok) << line << error;
    }
    Config config;
    std::string error;
    ASSERT_TRUE(parseCommandLine(cases[1].args, config, error));
    EXPECT_TRUE(config.transparent.enabled);
    EXPECT_EQ(config.transparent.inboundPorts, (std::vector<uint16_t>{80, 443}));
    EXPECT_EQ(config.transparent.excludeUids, (std::vector<uint32_t>{0, 1000, 1001}));
    EXPECT_EQ(config.transparent.mark, 0x100u);
    EXPECT_EQ(config.unattached, Unattached::Hold);
    Config groups;
    ASSERT_TRUE(parseCommandLine(cases[14].args, groups, error));
    EXPECT_EQ(groups.transparent.cgroups, (std::vector<std::string>{"a", "b/c"}));
    EXPECT_EQ(groups.unattached, Unattached::Reset);
    Config plain;
    ASSERT_TRUE(parseCommandLine({"tcp:127.0.0.1:1=127.0.0.1:2"}, plain, error));
    EXPECT_FALSE(plain.transparent.enabled);
    EXPECT_EQ(plain.transparent.mark, TransparentConfig::DEFAULT_MARK);
}

class ServiceKey : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorvnet-svc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("ZORV_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    bool load(const std::string& values, Config& config, std::string& error) {
        FILE* hive = fopen((root_ + "/registry.reg").c_str(), "w");
        if (!hive) return false;
        fprintf(hive, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zt\\Parameters]\n%s",
                values.c_str());
        fclose(hive);
        return loadServiceConfig("zt", config, error);
    }
    std::string root_;
};

TEST_F(ServiceKey, ModeTransparentTakesPortsUidsAndMarkAndNeedsNoPairs) {
    Config config;
    std::string error;
    ASSERT_TRUE(load("\"Mode\"=\"transparent\"\n\"InboundPorts\"=\"22, 8080\"\n\"ExcludeUids\"=\"0;33\"\n"
                     "\"Mark\"=dword:00abc000\n\"Cgroups\"=\"app/web; /user.slice/\"\n\"Unattached\"=\"pass\"\n",
                     config, error))
        << error;
    EXPECT_TRUE(config.transparent.enabled);
    EXPECT_TRUE(config.pairs.empty());
    EXPECT_EQ(config.transparent.inboundPorts, (std::vector<uint16_t>{22, 8080}));
    EXPECT_EQ(config.transparent.excludeUids, (std::vector<uint32_t>{0, 33}));
    EXPECT_EQ(config.transparent.mark, 0xabc000u);
    EXPECT_EQ(config.transparent.cgroups, (std::vector<std::string>{"app/web", "user.slice"}));
    EXPECT_EQ(config.unattached, Unattached::Pass);

    const char* refused[] = {
        "\"Mode\"=\"transparent\"\n\"Cgroups\"=\"a/../b\"\n",
        "\"Mode\"=\"transparent\"\n\"Unattached\"=\"later\"\n",
        "\"Mode\"=\"sideways\"\n",
        "\"Mode\"=dword:00000001\n",
        "\"Mode\"=\"transparent\"\n\"InboundPorts\"=\"http\"\n",
        "\"Mode\"=\"transparent\"\n\"ExcludeUids\"=dword:00000000\n",
        "\"Mode\"=\"transparent\"\n\"Mark\"=dword:00000000\n",
        "\"Mode\"=\"forward\"\n",  // forward mode still needs its pairs
    };
    for (const char* values : refused) {
        Config other;
        EXPECT_FALSE(load(values, other, error)) << values;
    }
}

TEST(TableName, KeepsLettersAndDigitsAndEscapesTheRestSoNamesNeverShareATable) {
    EXPECT_EQ(tableName("zorvnet"), "zorvnet_zorvnet");
    EXPECT_EQ(tableName("a-b.c"), "zorvnet_a_2db_2ec");
    EXPECT_NE(tableName("a_b"), tableName("a-b"));
    EXPECT_NE(tableName("a_2db"), tableName("a-b"));
}

// The numeric values of the key, each bounded as its option is.
TEST_F(ServiceKey, NumbersAreTakenWithinTheirOptionsBounds) {
    const std::string pair = "\"Forward\"=\"tcp:127.0.0.1:1=127.0.0.1:2\"\n";
    Config config;
    std::string error;
    ASSERT_TRUE(load(pair + "\"BusyPollUs\"=dword:00000000\n\"SharedRings\"=dword:00000000\n\"RelayThreads\"=dword:00000002\n",
                     config, error))
        << error;
    EXPECT_EQ(config.busyPollUs, 0u);
    EXPECT_FALSE(config.sharedRings);
    EXPECT_EQ(config.relayThreads, 2u);
    Config defaults;
    ASSERT_TRUE(load(pair, defaults, error)) << error;
    EXPECT_EQ(defaults.busyPollUs, Config::DEFAULT_BUSY_POLL_US);
    EXPECT_TRUE(defaults.sharedRings);
    EXPECT_EQ(defaults.relayThreads, 0u);
    const char* refused[] = {
        "\"RelayThreads\"=dword:00000000\n",
        "\"RelayThreads\"=dword:00000041\n",  // 65
        "\"BusyPollUs\"=dword:00002711\n",   // 10001
        "\"SharedRings\"=dword:00000002\n",
        "\"SharedRings\"=\"1\"\n",
    };
    for (const char* values : refused) {
        Config other;
        EXPECT_FALSE(load(pair + values, other, error)) << values;
    }
}

}  // namespace
