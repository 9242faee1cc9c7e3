#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "config.h"
#include "rules.h"
#include "zorvapi_owner.h"

namespace {

using namespace zorvnet;

TEST(CommandLine, AcceptsPairsAndOptionsAndRefusesMalformedOnes) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"tcp:127.0.0.1:8080=127.0.0.1:80"}, true},
        {{"udp:[::1]:5353=[::1]:53", "--udp-idle-ms=500", "--name=other"}, true},
        {{}, false},                                       // nothing to forward
        {{"tcp:127.0.0.1:8080"}, false},                   // no upstream
        {{"sctp:127.0.0.1:1=127.0.0.1:2"}, false},
        {{"tcp:localhost:1=127.0.0.1:2"}, false},          // names are not resolved
        {{"tcp:127.0.0.1:65536=127.0.0.1:2"}, false},
        {{"tcp:[::1:1=127.0.0.1:2"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--udp-idle-ms=0"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--name=a/b"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--name=" + std::string(70, 'a')}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--busy-poll-us=0", "--print-addresses"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--busy-poll-us=10000"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--busy-poll-us=10001"}, false},  // bounded
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--busy-poll-us=-1"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--shared-rings=0"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--shared-rings=1"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--shared-rings=2"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--shared-rings="}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--posted-writes=0"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--posted-writes=2"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--relay-threads=1"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--relay-threads=64"}, true},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--relay-threads=0"}, false},
        {{"tcp:127.0.0.1:1=127.0.0.1:2", "--relay-threads=65"}, false},  // bounded
    };
    for (const Case& c : cases) {
        Config config;
        std::string error;
        EXPECT_EQ(parseCommandLine(c.args, config, error), c.ok) << (c.args.empty() ? "" : c.args[0]);
    }
    Config config;
    std::string error;
    ASSERT_TRUE(parseCommandLine({"udp:[::1]:5353=[::1]:53", "--udp-idle-ms=500", "--name=other"}, config, error));
    EXPECT_EQ(config.deviceName, "Ctrlother");
    EXPECT_EQ(config.udpIdleMs, 500u);
    ASSERT_EQ(config.pairs.size(), 1u);
    EXPECT_TRUE(config.pairs[0].udp);
    EXPECT_EQ(config.pairs[0].listen.port(), 5353);
    EXPECT_EQ(formatAddress(config.pairs[0].upstream), "[::1]:53");
    EXPECT_EQ(config.busyPollUs, Config::DEFAULT_BUSY_POLL_US);
    EXPECT_TRUE(config.sharedRings);
    EXPECT_TRUE(config.postedWrites);
    EXPECT_FALSE(config.printAddresses);
    EXPECT_EQ(config.relayThreads, 0u);  // the driver's default
    ASSERT_TRUE(parseCommandLine({"tcp:127.0.0.1:1=127.0.0.1:2", "--busy-poll-us=0", "--shared-rings=0",
                                  "--posted-writes=0", "--print-addresses", "--relay-threads=3"},
                                 config, error));
    EXPECT_EQ(config.relayThreads, 3u);
    EXPECT_EQ(config.busyPollUs, 0u);
    EXPECT_FALSE(config.sharedRings);
    EXPECT_FALSE(config.postedWrites);
    EXPECT_TRUE(config.printAddresses);
}

// --config=FILE stands for the file's words in its place: later arguments override it.
TEST(CommandLine, ReadsAConfigurationFileInItsPlace) {
    char pattern[] = "/tmp/zorvnet-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name) << text;
        return folder + "/" + name;
    };
    std::string good = write("good.conf",
                             "# forwarding\n"
                             "tcp:127.0.0.1:8080=127.0.0.1:80   udp:127.0.0.1:53=127.0.0.1:5353 # two pairs\n"
                             "\n"
                             "  --udp-idle-ms=700\n"
                             "--name=fromfile\n"
                             "--busy-poll-us=0");  // no line break at the end
    Config config;
    std::string error;
    ASSERT_TRUE(parseCommandLine({"--config=" + good, "--name=instance"}, config, error)) << error;
    ASSERT_EQ(config.pairs.size(), 2u);
    EXPECT_FALSE(config.pairs[0].udp);
    EXPECT_EQ(config.pairs[1].upstream.port(), 5353);
    EXPECT_EQ(config.udpIdleMs, 700u);
    EXPECT_EQ(config.busyPollUs, 0u);
    EXPECT_EQ(config.deviceName, "Ctrlinstance");  // the command line after the file wins

    struct Case {
        std::string file;
        std::string expected;  // in the error
    } failures[] = {
        {folder + "/missing.conf", "cannot read " + folder + "/missing.conf"},
        {write("nested.conf", "--config=" + good + "\n"), "--config cannot be used in a configuration file"},
        {write("bad.conf", "tcp:127.0.0.1:8080\n"), "bad forwarding pair: tcp:127.0.0.1:8080"},
        {write("empty.conf", "# nothing but a comment\n"), "no forwarding pair given"},
        {folder, "cannot read " + folder},  // a folder is no file
    };
    for (const Case& c : failures) {
        Config other;
        error.clear();
        EXPECT_FALSE(parseCommandLine({"--config=" + c.file}, other, error)) << c.file;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    std::filesystem::remove_all(folder);
}

TEST(PairList, SplitsOnSpacesCommasAndSemicolons) {
    std::vector<ForwardPair> pairs;
    EXPECT_TRUE(parsePairList(" tcp:127.0.0.1:1=127.0.0.1:2, udp:127.0.0.1:3=127.0.0.1:4;", pairs));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_FALSE(pairs[0].udp);
    EXPECT_TRUE(pairs[1].udp);
    EXPECT_FALSE(parsePairList("tcp:127.0.0.1:1=127.0.0.1:2 junk", pairs));
}

TEST(AddressSlot, CarriesWindowsFamiliesAndNetworkOrderBothWays) {
    Address v4, v6;
    ASSERT_TRUE(parseAddress("10.1.2.3:8080", v4));
    ASSERT_TRUE(parseAddress("[2001:db8::7]:443", v6));
    unsigned char slot[28];
    addressToSlot(v4, slot);
    const unsigned char expected4[8] = {2, 0, 0x1f, 0x90, 10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(slot, expected4, 8), 0);
    for (int i = 8; i < 28; ++i) EXPECT_EQ(slot[i], 0) << i;
    Address back;
    ASSERT_TRUE(slotToAddress(slot, back));
    EXPECT_EQ(back.key(), v4.key());

    addressToSlot(v6, slot);
    EXPECT_EQ(slot[0], 23);
    EXPECT_EQ(slot[1], 0);
    EXPECT_EQ(slot[2], 0x01);
    EXPECT_EQ(slot[3], 0xbb);
    EXPECT_EQ(slot[8], 0x20);
    EXPECT_EQ(slot[23], 0x07);
    ASSERT_TRUE(slotToAddress(slot, back));
    EXPECT_EQ(back.key(), v6.key());

    slot[0] = 10;  // the Linux AF_INET6 value is not a Windows family
    EXPECT_FALSE(slotToAddress(slot, back));
}

zorvapi::_ZORV_RULE rule(uint8_t protocol, uint16_t remotePortHost, unsigned action) {
    zorvapi::_ZORV_RULE r;
    std::memset(&r, 0, sizeof r);
    r.protocol = protocol;
    r.remotePort = uint16_t((remotePortHost >> 8) | (remotePortHost << 8));
    r.action = action;
    return r;
}

TEST(Rules, FirstMatchDecidesAndNoMatchFilters) {
    Candidate tcp{6, {}, {}}, udp{17, {}, {}};
    ASSERT_TRUE(parseAddress("127.0.0.1:40000", tcp.local));
    ASSERT_TRUE(parseAddress("192.168.7.9:80", tcp.remote));
    udp.local = tcp.local;
    udp.remote = tcp.remote;

    RuleSet rules;
    uint32_t flags = 0;
    EXPECT_EQ(rules.match(tcp, flags), Verdict::Filter);
    EXPECT_EQ(flags, unsigned(zorvapi::ZORV_FILTER));

    ASSERT_TRUE(rules.add(rule(6, 80, 0), false));                  // pass TCP to port 80
    ASSERT_TRUE(rules.add(rule(0, 0, zorvapi::ZORV_BLOCK), false));  // block the rest
    EXPECT_EQ(rules.match(tcp, flags), Verdict::Pass);
    EXPECT_EQ(rules.match(udp, flags), Verdict::Block);

    // Placed first, a filtering rule overrides the pass.
    ASSERT_TRUE(rules.add(rule(6, 0, zorvapi::ZORV_FILTER | zorvapi::ZORV_NO_RELEASE), true));
    EXPECT_EQ(rules.match(tcp, flags), Verdict::Filter);
    EXPECT_EQ(flags, unsigned(zorvapi::ZORV_FILTER | zorvapi::ZORV_NO_RELEASE));

    rules.clear();
    EXPECT_EQ(rules.match(udp, flags), Verdict::Filter);
}

TEST(Rules, MatchAddressesUnderMaskAndIgnoreUnknowableFields) {
    Candidate c{6, {}, {}};
    ASSERT_TRUE(parseAddress("127.0.0.1:40000", c.local));
    ASSERT_TRUE(parseAddress("192.168.7.9:80", c.remote));
    struct Case {
        const char* name;
        void (*fill)(zorvapi::_ZORV_RULE&);
        bool matches;
    } cases[] = {
        {"remote /24 inside", [](zorvapi::_ZORV_RULE& r) {
             const unsigned char a[4] = {192, 168, 7, 0}, m[4] = {255, 255, 255, 0};
             std::memcpy(r.remoteAddress, a, 4);
             std::memcpy(r.remoteMask, m, 4);
         }, true},
        {"remote /24 outside", [](zorvapi::_ZORV_RULE& r) {
             const unsigned char a[4] = {192, 168, 8, 0}, m[4] = {255, 255, 255, 0};
             std::memcpy(r.remoteAddress, a, 4);
             std::memcpy(r.remoteMask, m, 4);
         }, false},
        {"local port other", [](zorvapi::_ZORV_RULE& r) { r.localPort = 0x0100; }, false},
        {"inbound only", [](zorvapi::_ZORV_RULE& r) { r.direction = zorvapi::ZORV_DIRECTION_IN; }, false},
        {"IPv6 only", [](zorvapi::_ZORV_RULE& r) { r.ipFamily = 23; }, false},
        {"a process", [](zorvapi::_ZORV_RULE& r) { r.processId = 1234; }, false},
    };
    for (const Case& k : cases) {
        RuleSet rules;
        zorvapi::_ZORV_RULE r = rule(0, 0, zorvapi::ZORV_BLOCK);
        k.fill(r);
        rules.add(r, false);
        uint32_t flags = 0;
        EXPECT_EQ(rules.match(c, flags) == Verdict::Block, k.matches) << k.name;
    }
}

// Rules by owner, made with the public helpers: the uid exactly (0 is root, not "any"), the
// process name exactly, both together; an owner that is not known matches neither.
TEST(Rules, MatchTheOwnersUidAndProcessName) {
    OwnerInfo curl, root, nobody;
    curl.uid = 1000;
    curl.processId = 42;
    curl.name = "curl";
    root.uid = 0;
    root.processId = 1;
    root.name = "curl-longer";
    struct Case {
        const char* what;
        int uid;             // -1: the rule names none
        const char* name;    // null: the rule names none
        const OwnerInfo* owner;
        bool matches;
    } cases[] = {
        {"its uid", 1000, nullptr, &curl, true},
        {"another uid", 1001, nullptr, &curl, false},
        {"uid 0 is root", 0, nullptr, &root, true},
        {"uid 0 is not any", 0, nullptr, &curl, false},
        {"an unknown uid", 1000, nullptr, &nobody, false},
        {"no owner looked up", 1000, nullptr, nullptr, false},
        {"its name", -1, "curl", &curl, true},
        {"a name it starts with", -1, "curl", &root, false},
        {"a longer name", -1, "curl-longer", &curl, false},
        {"an unknown name", -1, "curl", &nobody, false},
        {"name and uid", 1000, "curl", &curl, true},
        {"name but not uid", 1001, "curl", &curl, false},
    };
    Candidate c{6, {}, {}};
    ASSERT_TRUE(parseAddress("10.0.0.1:40000", c.local));
    ASSERT_TRUE(parseAddress("192.168.7.9:80", c.remote));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zorvapi::_ZORV_RULE r = rule(0, 0, zorvapi::ZORV_BLOCK);
        if (k.uid >= 0) zorvapi::zorv_ruleMatchUid(&r, unsigned(k.uid));
        if (k.name) {
            ASSERT_TRUE(zorvapi::zorv_ruleMatchName(&r, k.name));
        }
        ASSERT_TRUE(RuleSet::valid(r));
        RuleSet rules;
        rules.add(r, false);
        c.owner = k.owner;
        c.processId = k.owner ? k.owner->processId : 0;
        uint32_t flags = 0;
        EXPECT_EQ(rules.match(c, flags) == Verdict::Block, k.matches);
    }
}

TEST(Rules, ANameRuleComparesTheLocalPortButCannotCarryALocalMask) {
    OwnerInfo owner;
    owner.name = "curl";
    Candidate c{6, {}, {}};
    ASSERT_TRUE(parseAddress("10.0.0.1:40000", c.local));
    ASSERT_TRUE(parseAddress("192.168.7.9:80", c.remote));
    c.owner = &owner;
    zorvapi::_ZORV_RULE r = rule(0, 0, zorvapi::ZORV_BLOCK);
    ASSERT_TRUE(zorvapi::zorv_ruleMatchName(&r, "curl"));
    r.localPort = uint16_t((40001 >> 8) | (40001 << 8));
    RuleSet rules;
    rules.add(r, false);
    uint32_t flags = 0;
    EXPECT_EQ(rules.match(c, flags), Verdict::Filter);  // another local port
    r.localMask[0] = 0xff;
    EXPECT_FALSE(RuleSet::valid(r));
    // The helper takes no name that does not fit, and leaves the rule alone.
    zorvapi::_ZORV_RULE untouched = rule(0, 0, 0);
    EXPECT_FALSE(zorvapi::zorv_ruleMatchName(&untouched, "sixteen-chars-xx"));
    EXPECT_FALSE(zorvapi::zorv_ruleMatchName(&untouched, ""));
    EXPECT_EQ(untouched.reserved[0], 0u);
}

TEST(Rules, RefuseToGrowPastTheirLimit) {
    RuleSet rules;
    for (size_t i = 0; i < RuleSet::MAX_RULES; ++i) ASSERT_TRUE(rules.add(rule(6, 1, 0), false));
    EXPECT_FALSE(rules.add(rule(6, 1, 0), true));
    EXPECT_EQ(rules.size(), RuleSet::MAX_RULES);
}

}  // namespace
