// The rules of transparent mode, installed in a namespace the test made: exactly one table, one
// policy rule per family and one route table, all gone afterwards, others' rules untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "netns.h"
#include "netrules.h"

namespace {

using namespace zorvtest;
using zorvnet::InterceptPlan;
using zorvnet::NetRules;

class NetRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = netnsUnavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(ns_.ok());
        // Someone else's table and rule, which must survive everything below.
        ns_.check({"nft", "add", "table", "inet", "other"});
        ns_.check({"nft", "add", "chain", "inet", "other", "c", "{ type filter hook output priority 0; }"});
        ns_.check({"ip", "rule", "add", "priority", "32000", "fwmark", "0x7", "lookup", "77"});
        // ...and a route of theirs in the table zorvnet routes its marked packets with.
        ns_.check({"ip", "route", "add", "blackhole", "10.99.0.0/24", "table", "1517158401"});
        before_ = state();
        plan_.name = "t-1";
        plan_.mark = 0x5a6e0000;
        plan_.excludeUids = {1000, 1001};
        plan_.tcpOutPort = 40001;
        plan_.udpOutPort = 40002;
        plan_.tcpInPort = 40003;
        plan_.udpInPort = 40004;
    }

    std::string state() {
        return ns_.check({"nft", "list", "ruleset"}) + ns_.check({"ip", "-4", "rule"}) + ns_.check({"ip", "-6", "rule"}) +
               ns_.check({"ip", "-4", "route", "show", "table", "all"}) + ns_.check({"ip", "-6", "route", "show", "table", "all"});
    }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    Netns ns_;
    std::string before_;
    InterceptPlan plan_;
};

TEST_F(NetRulesTest, InstallsOneTableOneRulePerFamilyAndOneRouteTableAndRemovesExactlyThem) {
    {
        NetRules rules;
        std::string error;
        ns_.inside([&] { ASSERT_TRUE(rules.install(plan_, error)) << error; });
        std::string table = ns_.check({"nft", "list", "table", "inet", "zorvnet_t_2d1"});
        EXPECT_NE(table.find("meta mark 0x5a6e0000 return"), std::string::npos) << table;
        EXPECT_NE(table.find("ct direction reply return"), std::string::npos) << table;
        EXPECT_NE(table.find("meta skuid { 1000, 1001 } return"), std::string::npos) << table;
        EXPECT_NE(table.find("tproxy to :40001"), std::string::npos) << table;
        EXPECT_NE(table.find("tproxy to :40002"), std::string::npos) << table;
        EXPECT_NE(table.find("tproxy to :40003"), std::string::npos) << table;
        EXPECT_NE(table.find("tproxy to :40004"), std::string::npos) << table;
        // Inbound, only the host's own addresses; the transparent sockets only through the rules.
        EXPECT_NE(table.find("fib daddr type local tcp dport @inbound_tcp"), std::string::npos) << table;
        EXPECT_NE(table.find("fib daddr type local udp dport @inbound_udp"), std::string::npos) << table;
        EXPECT_NE(table.find("meta mark != 0x5a6e0001 tcp dport { 40001, 40003 } reject with tcp reset"),
                  std::string::npos)
            << table;
        EXPECT_NE(table.find("meta mark != 0x5a6e0001 udp dport { 40002, 40004 } drop"), std::string::npos) << table;
        for (const char* family : {"-4", "-6"}) {
            std::string rules4 = ns_.check({"ip", family, "rule"});
            EXPECT_EQ(count(rules4, "fwmark 0x5a6e0001 lookup 1517158401"), 1u) << rules4;
            std::string routes = ns_.check({"ip", family, "route", "show", "table", "1517158401"});
            EXPECT_NE(routes.find("local default dev lo"), std::string::npos) << routes;
        }
        EXPECT_NE(ns_.check({"nft", "list", "tables"}).find("table inet other"), std::string::npos);

        ns_.inside([&] { ASSERT_TRUE(rules.setOpenInboundPorts({22, 8080}, {53}, error)) << error; });
        std::string set = ns_.check({"nft", "list", "set", "inet", "zorvnet_t_2d1", "inbound_tcp"});
        EXPECT_NE(set.find("elements = { 22, 8080 }"), std::string::npos) << set;
        set = ns_.check({"nft", "list", "set", "inet", "zorvnet_t_2d1", "inbound_udp"});
        EXPECT_NE(set.find("elements = { 53 }"), std::string::npos) << set;
        ns_.inside([&] { ASSERT_TRUE(rules.setOpenInboundPorts({}, {}, error)) << error; });
        for (const char* name : {"inbound_tcp", "inbound_udp"}) {
            set = ns_.check({"nft", "list", "set", "inet", "zorvnet_t_2d1", name});
            EXPECT_EQ(set.find("elements"), std::string::npos) << set;
        }

        ns_.inside([&] { rules.remove(); });
        EXPECT_EQ(state(), before_);
        ns_.inside([&] { ASSERT_TRUE(rules.install(plan_, error)) << error; });
        // The destructor takes everything out as well; it runs on this thread, outside the
        // namespace, so it is called there explicitly first.
        ns_.inside([&] { rules.remove(); });
    }
    EXPECT_EQ(state(), before_);
}

TEST_F(NetRulesTest, ReplacesWhatAKilledZorvnetOfTheSameNameLeft) {
    // A zorvnet killed with -9 leaves its table, its rules and its routes behind.
    InterceptPlan old = plan_;
    old.tcpOutPort = 41001;
    std::string leftover = NetRules::script(old);
    ns_.check({"sh", "-c", "printf '%s' \"$0\" | nft -f - && ip rule add priority 32000 fwmark 0x5a6e0001 lookup 1517158401 &&"
                           " ip -6 rule add priority 32000 fwmark 0x5a6e0001 lookup 1517158401 &&"
                           " ip route add local default dev lo table 1517158401",
               leftover});
    NetRules rules;
    std::string error;
    ns_.inside([&] { ASSERT_TRUE(rules.install(plan_, error)) << error; });
    std::string table = ns_.check({"nft", "list", "table", "inet", "zorvnet_t_2d1"});
    EXPECT_EQ(table.find("41001"), std::string::npos) << table;
    EXPECT_NE(table.find("tproxy to :40001"), std::string::npos) << table;
    EXPECT_EQ(count(ns_.check({"nft", "list", "tables"}), "zorvnet_"), 1u);
    EXPECT_EQ(count(ns_.check({"ip", "-4", "rule"}), "lookup 1517158401"), 1u);
    EXPECT_EQ(count(ns_.check({"ip", "-6", "rule"}), "lookup 1517158401"), 1u);
    ns_.inside([&] { rules.remove(); });
    EXPECT_EQ(state(), before_);
}

// A folder of stand-in programs: each named one is a shell script with `body`; the others are
// the system's own.
class ProgramFolder {
public:
    ProgramFolder() {
        char folder[] = "/tmp/zorvnet-programs-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        path_ = folder;
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    void script(const std::string& name, const std::string& body) {
        std::string file = path_ + "/" + name;
        FILE* out = fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fprintf(out, "#!/bin/sh\n%s\n", body.c_str());
        fclose(out);
        chmod(file.c_str(), 0755);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_F(NetRulesTest, AFailedInstallLeavesNothingBehind) {
    // An `ip` that refuses everything: the table is already in when the routes fail.
    ProgramFolder folder;
    folder.script("ip", "echo 'RTNETLINK answers: Operation not permitted' >&2\nexit 2");
    std::vector<std::string> folders = zorvnet::systemProgramFolders();
    folders.insert(folders.begin(), folder.path());
    NetRules rules(folders);
    std::string error;
    bool ok = true;
    ns_.inside([&] { ok = rules.install(plan_, error); });
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("Operation not permitted"), std::string::npos) << error;
    EXPECT_FALSE(rules.installed());
    EXPECT_EQ(state(), before_);
}

// `nft` and `ip` come from the system's folders: programs of those names earlier in $PATH,
// which whoever starts zorvnet chooses, are never run.
TEST_F(NetRulesTest, TheProgramsComeFromTheSystemsFoldersNotFromPath) {
    ProgramFolder folder;
    for (const char* name : {"nft", "ip"}) folder.script(name, "touch \"$0.ran\"\nexit 1");
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (folder.path() + ":" + path).c_str(), 1);
    NetRules rules;
    std::string error;
    bool ok = false;
    ns_.inside([&] { ok = rules.install(plan_, error); });
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(ok) << error;
    for (const char* name : {"nft", "ip"}) {
        struct stat info {};
        EXPECT_NE(stat((folder.path() + "/" + name + ".ran").c_str(), &info), 0) << name << " was run from $PATH";
    }
    ns_.inside([&] { rules.remove(); });
    EXPECT_EQ(state(), before_);
}

// A program that never ends holds up nothing: the run is killed at its bound, fails naming the
// program, and leaves no process (not even a zombie) behind; also one that closed its output.
TEST(RunProgram, AProgramThatHangsIsKilledAtItsBound) {
    for (const char* hang : {"exec sleep 3600", "exec sleep 3600 >&- 2>&-"}) {
        SCOPED_TRACE(hang);
        ProgramFolder folder;
        const std::string pidFile = folder.path() + "/pid";
        folder.script("nft", "echo $$ > \"" + pidFile + "\"\n" + hang);
        const std::string program = folder.path() + "/nft";
        std::string output;
        auto run = std::async(std::launch::async, [&] {
            return zorvnet::runProgram({program, "-f", "-"}, "flush ruleset\n", output, std::chrono::milliseconds(200));
        });
        // A guard against a hang only; the bound is far shorter.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "runProgram did not return";
        EXPECT_EQ(run.get(), -1);
        EXPECT_NE(output.find(program), std::string::npos) << output;
        EXPECT_NE(output.find("200 ms"), std::string::npos) << output;
        FILE* in = fopen(pidFile.c_str(), "r");
        ASSERT_NE(in, nullptr);
        int pid = 0;
        EXPECT_EQ(fscanf(in, "%d", &pid), 1);
        fclose(in);
        ASSERT_GT(pid, 0);
        EXPECT_NE(kill(pid, 0), 0) << "the program is still there";
        EXPECT_EQ(errno, ESRCH);
    }
}

// Within the bound a program's exit code and output come back as before, also with an input
// larger than a pipe holds.
TEST(RunProgram, AProgramWithinItsBoundGivesItsExitCodeAndOutput) {
    ProgramFolder folder;
    folder.script("nft", "wc -c\nexit 3");
    std::string output;
    EXPECT_EQ(zorvnet::runProgram({folder.path() + "/nft"}, std::string(300000, 'x'), output), 3);
    EXPECT_EQ(output, "300000\n");
}

}  // namespace
