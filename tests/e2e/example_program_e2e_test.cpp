// The example filter programs as a user runs them against zorvnet: what they say and do when
// the driver goes away, when it comes back, when they are asked to stop while connections are
// open, and why a driver cannot be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e.h"

namespace e2e {
namespace {

// Reads `fd` of `program` into `seen` until `text` is in it (true) or the bound passed.
bool readUntil(Program& program, int fd, std::string& seen, const std::string& text) {
    auto deadline = deadlineIn(LIMIT_MS);
    // The search covers all that `seen` has gathered, so text already in it from an earlier call
    // gives true without reading a byte. A test that waits twice on one stream therefore needs a
    // text the first wait did not meet, or a fresh string.
    while (seen.find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        // One byte at a time, so nothing after `text` is taken from the stream: what follows stays
        // there for the next readUntil, line or read. An empty read ends the wait with false, and
        // `seen` then holds what did arrive, for the failure message.
        std::string more = program.read(fd, 1);
        if (more.empty()) return false;
        seen += more;
    }
    return true;
}

class ExampleProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startDriver()); }
    bool startDriver() {
        std::vector<uint16_t> bound;
        // On the first call listen_ is 0, so the kernel picks the port. An empty `bound` counts as
        // a failed start, which keeps bound[0] below valid.
        if (!installation_.startByHand(NAME, tcpPair(listen_, server_.port()), &bound) || bound.empty()) return false;
        listen_ = bound[0];  // the same port again when the driver comes back
        return true;
    }

    static constexpr const char* NAME = "zorvnetex";
    // Declared before installation_, so it is destroyed after it: the upstream outlives the
    // installation that forwards to it.
    TcpServer server_;  // echoes
    Installation installation_{""};
    uint16_t listen_ = 0;
    std::string out_, err_;
};

TEST_F(ExampleProgram, SaysTheDriverWentAwayAndExitsNonZero) {
    Program filter({ZORV_PASSTHROUGH_BINARY, NAME});
    ASSERT_TRUE(readUntil(filter, filter.out, out_, "filtering through zorvnetex")) << out_;
    ASSERT_TRUE(installation_.stopByHand());
    EXPECT_TRUE(readUntil(filter, filter.err, err_, "the driver zorvnetex went away")) << err_;
    // 3 tells a driver lost while filtering from one that could not be opened, for which the tests
    // below expect 1.
    EXPECT_EQ(filter.wait(), 3);
    // err_ ends where readUntil found its text, so finding the reason in it also shows that the
    // reason was printed before the "went away" message.
    EXPECT_NE(err_.find("read from the driver: "), std::string::npos) << "the library's reason: " << err_;
}

TEST_F(ExampleProgram, WithReconnectAttachesAgainWhenTheDriverComesBack) {
    Program filter({ZORV_PASSTHROUGH_BINARY, "--reconnect", NAME});
    ASSERT_TRUE(readUntil(filter, filter.out, out_, "filtering through zorvnetex")) << out_;
    ASSERT_TRUE(installation_.stopByHand());
    // The driver is started again only after this message, so the filter has surely noticed the
    // loss and the next attach is a new one.
    ASSERT_TRUE(readUntil(filter, filter.err, err_, "waiting for the driver zorvnetex to come back")) << err_;
    ASSERT_TRUE(startDriver());
    // The word "again" matters: out_ still holds the first "filtering through zorvnetex", and
    // without that word this would be true at once.
    ASSERT_TRUE(readUntil(filter, filter.out, out_, "filtering through zorvnetex again")) << out_;

    int client = connectTcp(listen_);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    close(client);
    EXPECT_EQ(filter.stop(), 0);
    // The echo alone would not prove that the filter was attached, as the driver can forward
    // without one; the filter's own count does. The comma ends the number, so a count of 12 would
    // not match.
    EXPECT_TRUE(readUntil(filter, filter.out, out_, "tcp connections 1,")) << out_;
}

TEST_F(ExampleProgram, StopSignalReleasesOpenConnectionsInsteadOfCuttingThem) {
    Program filter({ZORV_REWRITE_BINARY, NAME, "world", "zorvapi"});
    ASSERT_TRUE(readUntil(filter, filter.out, out_, "filtering through zorvnetex")) << out_;
    int client = connectTcp(listen_);
    ASSERT_GE(client, 0);
    // The number is the size of the answer awaited, not of what is sent: "hello world" is 11 bytes
    // and comes back as the 13 of "hello zorvapi".
    EXPECT_EQ(exchange(client, "hello world", 13, deadlineIn(LIMIT_MS)), "hello zorvapi");  // filtered

    // The client's socket stays open across the stop, and the last exchange uses this same
    // connection, so a cut would show there.
    EXPECT_EQ(filter.stop(), 0);
    EXPECT_TRUE(readUntil(filter, filter.out, out_, "releasing every connection")) << out_;
    EXPECT_EQ(filter.read(filter.err, SIZE_MAX).find("could be released"), std::string::npos);
    // The library is gone; the connection goes on, unfiltered.
    EXPECT_EQ(exchange(client, "hello world", 11, deadlineIn(LIMIT_MS)), "hello world");
    close(client);
}

TEST_F(ExampleProgram, AWrongDriverNameIsExplainedAndLeavesNoService) {
    // The fixture's driver is running, but as zorvnetex; zorvnetx lacks an e, so neither a device
    // nor an image exists under that name.
    const std::vector<std::vector<std::string>> programs = {
        {ZORV_PASSTHROUGH_BINARY, "zorvnetx"}, {ZORV_PASSTHROUGH_C_BINARY, "zorvnetx"}, {ZORVDUMP_BINARY, "--live", "zorvnetx"}};
    for (const std::vector<std::string>& args : programs) {
        SCOPED_TRACE(args[0]);
        Program filter(args);
        EXPECT_EQ(filter.wait(), 1);
        const std::string said = filter.read(filter.err, SIZE_MAX);
        // Each reason pairs the name the program asked for with the host path it stands for below
        // the installation's root, so a user can see which file was looked for.
        EXPECT_NE(said.find("start service zorvnetx: image system32\\drivers\\zorvnetx.sys: file not found (2), "
                            "no image " + installation_.root() + "/system32/drivers/zorvnetx.sys"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("open \\\\.\\Ctrlzorvnetx: file not found (2), no device " + installation_.root() +
                            "/devices/Ctrlzorvnetx"),
                  std::string::npos)
            << said;
        // Used as a probe: unregistering fails when there is no such service, while a success
        // would mean the program had left one.
        EXPECT_EQ(zorvapi::zorv_unRegisterDriver("zorvnetx"), ZORV_STATUS_FAILED) << "no service left behind";
    }

    // ZORV_LOG: the library writes every step to standard error itself, at the level asked for.
    Program logged({ZORV_PASSTHROUGH_BINARY, "zorvnetx"}, {"ZORV_LOG=info"});
    EXPECT_EQ(logged.wait(), 1);
    const std::string log = logged.read(logged.err, SIZE_MAX);
    // Each text is searched for on its own, so the order of the steps is not checked. Asking for
    // info must bring the warning and error lines too.
    for (const char* line : {"zorvapi: warning: open \\\\.\\Ctrlzorvnetx: file not found (2)",
                             "zorvapi: info: no service zorvnetx: created it (image system32\\drivers\\zorvnetx.sys)",
                             "zorvapi: error: start service zorvnetx: image",
                             "zorvapi: info: removing the service zorvnetx created for its missing image"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The device is open in another filter: the reason comes first and names that process (no
// service is started for it), and --reconnect waits until the device is free.
TEST_F(ExampleProgram, ADeviceInUseNamesTheProcessThatHasItAndReconnectWaitsForIt) {
    Program first({ZORV_PASSTHROUGH_BINARY, NAME});
    ASSERT_TRUE(readUntil(first, first.out, out_, "filtering through zorvnetex")) << out_;
    // Linux keeps only 15 characters of a process's name, so the last h of zorv_passthrough is
    // missing here.
    const std::string reason = "open \\\\.\\Ctrlzorvnetex: in use by another process (sharing violation) (32), "
                               "open in process " + std::to_string(first.pid()) + " (zorv_passthroug)";

    // Started only after the first filter's banner was read, so the device is already taken.
    Program second({ZORV_PASSTHROUGH_BINARY, NAME});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.line(second.err), std::string(ZORV_PASSTHROUGH_BINARY) + ": " + reason);
    const std::string rest = second.read(second.err, SIZE_MAX);
    // Compared whole rather than searched: any further line, such as one about starting a service,
    // would fail the test.
    EXPECT_EQ(rest, "cannot open the driver zorvnetex\n");
    EXPECT_EQ(zorvapi::zorv_unRegisterDriver(NAME), ZORV_STATUS_FAILED) << "no service was made for it";

    Program waiting({ZORV_PASSTHROUGH_BINARY, "--reconnect", NAME});
    std::string said;
    ASSERT_TRUE(readUntil(waiting, waiting.err, said, "waiting until the driver zorvnetex can be opened\n")) << said;
    // rfind with position 0 can match only at the very start, so this checks that the reason is
    // the first thing said.
    EXPECT_EQ(said.rfind(std::string(ZORV_PASSTHROUGH_BINARY) + ": " + reason + "\n", 0), 0u) << said;
    EXPECT_EQ(first.stop(), 0);
    // A string of its own, because out_ already holds this banner from the first filter and
    // readUntil would return true without reading.
    std::string waitingOut;
    ASSERT_TRUE(readUntil(waiting, waiting.out, waitingOut, "filtering through zorvnetex")) << waitingOut;
    int client = connectTcp(listen_);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    close(client);
    EXPECT_EQ(waiting.stop(), 0);
    // Adds what was written after the waiting message up to the exit, so the count below covers
    // every attempt to open the device.
    said += waiting.read(waiting.err, SIZE_MAX);
    size_t times = 0;
    for (size_t at = said.find(reason); at != std::string::npos; at = said.find(reason, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << "each attempt's reason is said once:\n" << said;
}

// The device is missing below this user's host root but served below another: the reason says
// where, and how to reach it (another user's driver serves that user's root alone).
TEST_F(ExampleProgram, AMissingDeviceServedBelowAnotherRootSaysWhereAndHowToReachIt) {
    // Root is needed to give the folder to another user, and setpriv to run the driver as that
    // user.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    char pattern[] = "/tmp/zorv-other-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string others = pattern;
    // mkdtemp makes a folder that only its owner can enter, so the driver run as uid 65534 could
    // not use it as its root without this.
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    struct Case {
        std::vector<std::string> launcher;  // how the driver is run
        std::string root, said;
    } cases[] = {
        {{}, installation_.root(),
         "; it is served below " + installation_.root() + ", another host root of this user: set ZORV_HOST_ROOT=" +
             installation_.root() + " to use it"},
        {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, others,
         "; it is served below " + others + ", the host root of uid 65534: a driver serves the host root of the user "
         "who runs it, and only that user may use it (run this program as uid 65534 with ZORV_HOST_ROOT=" + others +
             ", or start the driver as this user)"},
    };
    zorvtest::TempHostRoot mine;  // where the filter looks: no device there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::vector<std::string> args = c.launcher;
        // The launcher, if there is one, goes in front of the driver's command: the first case
        // runs zorvnet directly, the second has setpriv change the user and then run it. Port 0
        // lets the kernel choose a free one.
        args.insert(args.end(), {ZORVNET_BINARY, "--name=elsewhere", tcpPair(0, server_.port())});
        Program driver(args, {"ZORV_HOST_ROOT=" + c.root});
        // The filter must not start before the device is there, or its reason would lack the part
        // that says where the device is served.
        ASSERT_TRUE(eventually([&] {
            struct stat info {};
            return lstat((c.root + "/devices/Ctrlelsewhere").c_str(), &info) == 0;
        }));
        Program filter({ZORV_PASSTHROUGH_BINARY, "elsewhere"}, {"ZORV_HOST_ROOT=" + mine.path()});
        EXPECT_EQ(filter.wait(), 1);
        const std::string said = filter.read(filter.err, SIZE_MAX);
        EXPECT_NE(said.find("open \\\\.\\Ctrlelsewhere: file not found (2), no device " + mine.path() +
                            "/devices/Ctrlelsewhere" + c.said + "\n"),
                  std::string::npos)
            << said;
        // Both cases use the name elsewhere, so the first driver has to be gone before the second
        // case looks for the device.
        EXPECT_EQ(driver.stop(), 0);
    }
    // With an error code remove_all reports a failure there instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(others, ignored);
}

TEST_F(ExampleProgram, ZorvnetSaysWhyItRefusesAHostRoot) {
    const std::string shared = installation_.root() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    Program driver({ZORVNET_BINARY, "--name=refused", tcpPair(0, server_.port())}, {"ZORV_HOST_ROOT=" + shared});
    // No stop is sent: the driver has to give up by itself. The folder exists, so this is not the
    // case of a missing path, and the checks below ask for the general message and the folder's
    // name, not for the exact reason.
    EXPECT_EQ(driver.wait(), 1);
    const std::string said = driver.read(driver.err, SIZE_MAX);
    EXPECT_NE(said.find("zorvnet: cannot use the host root: "), std::string::npos) << said;
    EXPECT_NE(said.find(shared), std::string::npos) << said;
}

}  // namespace
}  // namespace e2e
