// The example filter programs as a user runs them against zorvnet: what they say and do when
// the driver goes away, when it comes back, and when they are asked to stop while connections
// are open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "e2e.h"

namespace e2e {
namespace {

// One example program, its standard output and error on one pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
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
    void SetUp() override { ASSERT_TRUE(installation_.startByHand(NAME, tcpPair(listen_, server_.port()))); }

    static constexpr const char* NAME = "zorvnetex";
    TcpServer server_;  // echoes
    Installation installation_{""};
    uint16_t listen_ = freePort(SOCK_STREAM);
};

TEST_F(ExampleProgram, SaysTheDriverWentAwayAndExitsNonZero) {
    Program filter({ZORV_PASSTHROUGH_BINARY, NAME});
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex")) << filter.output();
    ASSERT_TRUE(installation_.stopByHand());
    EXPECT_TRUE(filter.waitForOutput("the driver zorvnetex went away")) << filter.output();
    EXPECT_EQ(filter.exitStatus(), 3) << filter.output();
}

TEST_F(ExampleProgram, WithReconnectAttachesAgainWhenTheDriverComesBack) {
    Program filter({ZORV_PASSTHROUGH_BINARY, "--reconnect", NAME});
    ASSERT_TRUE(filter.waitForOutput("filtering through zorvnetex")) << filter.output();
    ASSERT_TRUE(installation_.stopByHand());
    ASSERT_TRUE(filter.waitForOutput("waiting for the driver zorvnetex to come back")) << filter.output();
    ASSERT_TRUE(installation_.startByHand(NAME, tcpPair(listen_, server_.port())));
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

}  // namespace
}  // namespace e2e
