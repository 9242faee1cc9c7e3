// The example filter programs as a user runs them against zorvnet: what they say and do when
// the driver goes away, when it comes back, and when they are asked to stop while connections
// are open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "e2e.h"

namespace e2e {
namespace {

// One example program, its standard output and error on one pipe.
class Program {
public:
    // `environment`: NAME=VALUE settings for the program.
    explicit Program(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            for (std::string& setting : environment) putenv(setting.data());
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        output_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    // Reads until `text` has appeared in the output (true) or the bound passed.
    bool waitForOutput(const std::string& text) {
        auto deadline = deadlineIn(LIMIT_MS);
        char buffer[256];
        while (seen_.find(text) == std::string::npos) {
            if (!waitFor(output_, POLLIN, deadline)) return false;
            ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, size_t(n));
        }
        return true;
    }
    // The exit status once the program ended (bounded), -1 if it did not.
    int exitStatus() {
        if (status_ < 0) {
            int raw = 0;
            if (eventually([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }) && WIFEXITED(raw))
                status_ = WEXITSTATUS(raw);
        }
        waitForOutput("\x01");  // the rest of the output, up to its end
        return status_;
    }
    void signal(int number) { kill(pid_, number); }
    const std::string& output() const { return seen_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string seen_;
};

class ExampleProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startDriver()); }

    // zorvnet serving NAME, its pair on a port the kernel chose (a new one at each start).
    bool startDriver() {
        std::vector<uint16_t> bound;
        if (!installation_.startByHand(NAME, tcpPair(0, server_.port()), &bound)) return false;
        listen_ = bound[0];
        return true;
    }

    static constexpr const char* NAME = "zorvnetex";
    TcpServer server_;  // echoes
    Installation installation_{""};
    uint16_t listen_ = 0;
};

TEST_F(ExampleProgram, SaysTheDriverWentAwayAndExitsNonZero) {
    Program filter({ZORV_PASSTHROUGH_BINARY, NAME});
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex")) << filter.output();
    ASSERT_TRUE(installation_.stopByHand());
    EXPECT_TRUE(filter.waitForOutput("the driver zorvnetex went away")) << filter.output();
    EXPECT_EQ(filter.exitStatus(), 3) << filter.output();
    EXPECT_NE(filter.output().find("read from the driver: "), std::string::npos) << "the library's reason";
}

TEST_F(ExampleProgram, WithReconnectAttachesAgainWhenTheDriverComesBack) {
    Program filter({ZORV_PASSTHROUGH_BINARY, "--reconnect", NAME});
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex")) << filter.output();
    ASSERT_TRUE(installation_.stopByHand());
    ASSERT_TRUE(filter.waitForOutput("waiting for the driver zorvnetex to come back")) << filter.output();
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex again")) << filter.output();

    int client = connectTcp(listen_);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    close(client);
    filter.signal(SIGTERM);
    EXPECT_EQ(filter.exitStatus(), 0) << filter.output();
    EXPECT_NE(filter.output().find("tcp connections 1,"), std::string::npos) << filter.output();
}

TEST_F(ExampleProgram, StopSignalReleasesOpenConnectionsInsteadOfCuttingThem) {
    Program filter({ZORV_REWRITE_BINARY, NAME, "world", "zorvapi"});
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex")) << filter.output();
    int client = connectTcp(listen_);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "hello world", 13, deadlineIn(LIMIT_MS)), "hello zorvapi");  // filtered

    filter.signal(SIGTERM);
    EXPECT_EQ(filter.exitStatus(), 0) << filter.output();
    EXPECT_NE(filter.output().find("releasing every connection"), std::string::npos) << filter.output();
    EXPECT_EQ(filter.output().find("could be released"), std::string::npos) << filter.output();
    // The library is gone; the connection goes on, unfiltered.
    EXPECT_EQ(exchange(client, "hello world", 11, deadlineIn(LIMIT_MS)), "hello world");
    close(client);
}

TEST_F(ExampleProgram, AWrongDriverNameIsExplainedAndLeavesNoService) {
    Program filter({ZORV_PASSTHROUGH_BINARY, "zorvnetx"});
    EXPECT_EQ(filter.exitStatus(), 1);
    const std::string& said = filter.output();
    EXPECT_NE(said.find("start service zorvnetx: image system32\\drivers\\zorvnetx.sys: file not found (2), no image " +
                        installation_.root() + "/system32/drivers/zorvnetx.sys"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("open \\\\.\\Ctrlzorvnetx: file not found (2), no device " + installation_.root() +
                        "/devices/Ctrlzorvnetx"),
              std::string::npos)
        << said;
    EXPECT_EQ(zorvapi::zorv_unRegisterDriver("zorvnetx"), ZORV_STATUS_FAILED) << "no service left behind";

    // ZORV_LOG: the library writes every step to standard error itself, at the level asked for.
    Program logged({ZORV_PASSTHROUGH_BINARY, "zorvnetx"}, {"ZORV_LOG=info"});
    EXPECT_EQ(logged.exitStatus(), 1);
    for (const char* line : {"zorvapi: warning: open \\\\.\\Ctrlzorvnetx: file not found (2)",
                             "zorvapi: info: no service zorvnetx: created it (image system32\\drivers\\zorvnetx.sys)",
                             "zorvapi: error: start service zorvnetx: image",
                             "zorvapi: info: removing the service zorvnetx created for its missing image"})
        EXPECT_NE(logged.output().find(line), std::string::npos) << line << "\n" << logged.output();
}

TEST_F(ExampleProgram, ZorvnetSaysWhyItRefusesAHostRoot) {
    const std::string shared = installation_.root() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    Program driver({ZORVNET_BINARY, "--name=refused", tcpPair(0, server_.port())},
                   {"ZORV_HOST_ROOT=" + shared});
    EXPECT_EQ(driver.exitStatus(), 1);
    EXPECT_NE(driver.output().find("zorvnet: cannot use the host root: "), std::string::npos) << driver.output();
    EXPECT_NE(driver.output().find(shared), std::string::npos) << driver.output();
}

}  // namespace
}  // namespace e2e
