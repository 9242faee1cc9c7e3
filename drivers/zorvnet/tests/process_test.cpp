// The zorvnet program itself: readiness on descriptor 3 and to systemd, the device under the
// host root, a clean stop on SIGTERM, and a refusal of a bad command line.
#include "harness.h"
#include "netns.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sys/wait.h>

namespace {

using namespace zorvtest;

class Program : public DriverFixture {
protected:
    // `output`: where the program's stdout and stderr go (-1: inherited). `softFileLimit`: the
    // descriptor soft limit it starts with (0: inherited).
    pid_t spawn(const std::vector<std::string>& args, int readyWriteEnd, const char* service = nullptr,
                int output = -1, rlim_t softFileLimit = 0) {
        pid_t pid = fork();
        if (pid == 0) {
            if (readyWriteEnd >= 0) {
                dup2(readyWriteEnd, 3);
            }
            if (output >= 0) {
                dup2(output, 1);
                dup2(output, 2);
            }
            rlimit files{};
            if (softFileLimit && getrlimit(RLIMIT_NOFILE, &files) == 0) {
                files.rlim_cur = softFileLimit;
                setrlimit(RLIMIT_NOFILE, &files);
            }
            setenv("ZORV_HOST_ROOT", root_.c_str(), 1);
            if (service)
                setenv("ZORV_SERVICE_NAME", service, 1);
            else
                unsetenv("ZORV_SERVICE_NAME");
            std::vector<char*> argv{const_cast<char*>(ZORVNET_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZORVNET_BINARY, argv.data());
            _exit(127);
        }
        return pid;
    }
};

TEST_F(Program, SignalsReadyServesTheDeviceAndStopsCleanly) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = spawn({"tcp:127.0.0.1:0=127.0.0.1:9"}, ready[1]);
    close(ready[1]);
    char line[16] = {};
    ASSERT_TRUE(waitReadable(ready[0], LIMIT_MS));
    EXPECT_EQ(read(ready[0], line, sizeof line), 6);
    EXPECT_STREQ(line, "ready\n");
    EXPECT_EQ(read(ready[0], line, sizeof line), 0);  // descriptor 3 closed after the line
    close(ready[0]);

    struct stat info {};
    ASSERT_EQ(stat(devicePath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        DeviceClient library(devicePath_);
        EXPECT_EQ(library.open().status, 0u);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_NE(stat(devicePath_.c_str(), &info), 0);  // the device went with it
}

// Started as a service, it takes its pairs from the Parameters key and serves Ctrl<service>.
TEST_F(Program, ServiceReadsItsPairsFromTheParametersKey) {
    Upstream up;
    FILE* hive = fopen((root_ + "/registry.reg").c_str(), "w");
    ASSERT_NE(hive, nullptr);
    fprintf(hive,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zfwd\\Parameters]\n"
            "\"Forward\"=\"tcp:127.0.0.1:0=127.0.0.1:%u\"\n\"UdpIdleMs\"=dword:000003e8\n"
            "\"BusyPollUs\"=dword:00000000\n",  // 0: polling off
            unsigned(up.port()));
    fclose(hive);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = spawn({"zfwd"}, ready[1], "zfwd");
    close(ready[1]);
    char line[16] = {};
    ASSERT_TRUE(waitReadable(ready[0], LIMIT_MS));
    EXPECT_EQ(read(ready[0], line, sizeof line), 6);
    close(ready[0]);
    DeviceClient library(root_ + "/devices/Ctrlzfwd");
    EXPECT_EQ(library.open().status, 0u);
    // Port 0 resolved, in the file a service leaves its addresses in; gone once it stopped.
    const std::string addresses = root_ + "/run/zfwd.addresses";
    std::ifstream file(addresses);
    std::string kind, address;
    ASSERT_TRUE(file >> kind >> address);
    EXPECT_EQ(kind, "tcp");
    zorvnet::Address bound{};
    ASSERT_TRUE(zorvnet::parseAddress(address, bound)) << address;
    EXPECT_NE(address, "127.0.0.1:0");
    int client = connectTcp(bound);
    EXPECT_GE(client, 0) << "nothing listens on " << address;
    if (client >= 0) close(client);
    EXPECT_FALSE(file >> kind) << "one line per pair";
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    struct stat info {};
    EXPECT_NE(stat(addresses.c_str(), &info), 0);
}

// A service without its pairs does not become ready: it tells its starter what it lacks, as
// the one "error: " line on descriptor 3.
TEST_F(Program, ServiceWithoutParametersFailsBeforeReadinessSayingWhatItLacks) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = spawn({"zmissing"}, ready[1], "zmissing");
    close(ready[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; waitReadable(ready[0], LIMIT_MS) && (n = read(ready[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    close(ready[0]);
    EXPECT_EQ(said.rfind("error: no forwarding pairs and no transparent mode: no key HKEY_LOCAL_MACHINE\\SYSTEM\\"
                         "CurrentControlSet\\Services\\zmissing\\Parameters; set Parameters\\Forward",
                         0),
              0u)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(waitExit(pid), 2);
}

// What it bound and what it can carry are said at start: the listening addresses (port 0
// resolved) on stdout, the descriptor limit raised to the hard one and the connection ceiling
// that follows on stderr.
TEST_F(Program, ReportsItsAddressesAndRaisesTheDescriptorLimit) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= 256 || files.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "needs a finite hard limit above 256";
    int ready[2], output[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    pid_t pid = spawn({"--print-addresses", "tcp:127.0.0.1:0=127.0.0.1:9", "udp:127.0.0.1:0=127.0.0.1:9"}, ready[1],
                      nullptr, output[1], 256);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            EXPECT_EQ(waitExit(pid), 0);
        }
    } stop{pid};
    close(ready[1]);
    close(output[1]);
    ASSERT_TRUE(waitReadable(ready[0], LIMIT_MS));
    close(ready[0]);
    std::string text;
    char buffer[512];
    while (std::count(text.begin(), text.end(), '\n') < 4 && waitReadable(output[0], LIMIT_MS)) {
        ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    close(output[0]);

    std::string raised = "descriptor limit " + std::to_string(files.rlim_max) + " (raised from 256)\n";
    EXPECT_NE(text.find(raised), std::string::npos) << text;
    std::string ceiling = "at most " + std::to_string(zorvnet::connectionCeiling(files.rlim_max, 2, zorvnet::defaultRelayThreads())) + " connections";
    EXPECT_NE(text.find(ceiling), std::string::npos) << text;
    size_t tcpAt = text.find("tcp 127.0.0.1:"), udpAt = text.find("udp 127.0.0.1:");
    ASSERT_NE(tcpAt, std::string::npos) << text;
    ASSERT_NE(udpAt, std::string::npos) << text;
    unsigned tcpPort = unsigned(std::stoul(text.substr(tcpAt + 14)));
    unsigned udpPort = unsigned(std::stoul(text.substr(udpAt + 14)));
    EXPECT_GT(udpPort, 0u);
    int probe = connectTcp(loopback(uint16_t(tcpPort)));  // the reported address is the one listening
    EXPECT_GE(probe, 0);
    if (probe >= 0) close(probe);
}

// Without CAP_NET_ADMIN over its network namespace, --transparent stops at once with one line
// that names the capability, and touches nothing: with the capability dropped (CAP_NET_RAW
// kept, which lets the transparent sockets through) and in a user namespace of its own, which
// gives it capabilities only over namespaces made there. Run in a namespace of the test's own.
TEST(TransparentWithoutNetAdmin, SaysSoInOneLineAndTouchesNothing) {
    const std::string unavailable = netnsUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (util-linux)";
    char pattern[] = "/tmp/zorvnet-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::vector<std::vector<std::string>> launchers = {
        {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"},
        {"/usr/bin/unshare", "--user", "--"},
    };
    for (const std::vector<std::string>& launcher : launchers) {
        SCOPED_TRACE(launcher[0]);
        Netns ns;
        ASSERT_TRUE(ns.ok());
        std::vector<std::string> probe = launcher;
        probe.push_back("/bin/true");
        if (ns.run(probe) != 0) {
            std::cout << "skipped: " << launcher[0] << " " << launcher[1] << " is not allowed here\n";
            continue;
        }
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {ZORVNET_BINARY, "--transparent", "--name=nocap"});
        int output = -1;
        pid_t pid = ns.spawn(argv, &output, nullptr, {"ZORV_HOST_ROOT=" + root});
        ASSERT_GT(pid, 0);
        const std::string said = Netns::drain(output);
        EXPECT_EQ(Netns::reap(pid), 1);
        EXPECT_EQ(said, "zorvnet: --transparent needs CAP_NET_ADMIN in this network namespace (run it as root)\n");
        EXPECT_EQ(ns.check({"nft", "list", "ruleset"}), "");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// zorvnet relaying one pair to `up`, with a library open that lets every TCP connection pass
// unfiltered; the pair's listening port.
class Relaying : public Program {
protected:
    uint16_t startRelay(Upstream& up) {
        int ready[2], output[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        pid_ = spawn({"--print-addresses", "tcp:127.0.0.1:0=127.0.0.1:" + std::to_string(up.port())}, ready[1], nullptr,
                     output[1]);
        close(ready[1]);
        close(output[1]);
        EXPECT_TRUE(waitReadable(ready[0], LIMIT_MS));
        close(ready[0]);
        std::string text;
        char buffer[512];
        while (text.find("tcp 127.0.0.1:") == std::string::npos && waitReadable(output[0], LIMIT_MS)) {
            ssize_t n = read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        close(output[0]);
        size_t at = text.find("tcp 127.0.0.1:");
        EXPECT_NE(at, std::string::npos) << text;
        library_ = std::make_unique<DeviceClient>(devicePath_);
        EXPECT_EQ(library_->open().status, 0u);
        zorvapi::_ZORV_RULE rule;
        std::memset(&rule, 0, sizeof rule);
        rule.protocol = 6;
        rule.action = 0;  // pass, without events
        EXPECT_EQ(library_->write(message(MSG_ADD_RULE_0, 0, std::string(reinterpret_cast<char*>(&rule), sizeof rule))).status,
                  0u);
        return at == std::string::npos ? 0 : uint16_t(std::stoul(text.substr(at + 14)));
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitExit(pid_);
        }
        library_.reset();
        Program::TearDown();
    }

    pid_t pid_ = -1;
    std::unique_ptr<DeviceClient> library_;
};

// How a stream ended, as its reader sees it: "end" (an orderly end), "reset", or what else.
std::string howItEnds(int fd) {
    char buffer[65536];
    while (waitReadable(fd, LIMIT_MS)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n == 0) return "end";
        return errno == ECONNRESET ? "reset" : strerror(errno);
    }
    return "still open";
}

// A connection cut by zorvnet's death mid-transfer is reset on both sides: neither the client
// nor the server may take it for a stream that ended in order.
TEST_F(Relaying, AConnectionCutByKill9IsResetOnBothSides) {
    Upstream up;
    int client = connectTcp(loopback(startRelay(up)));
    ASSERT_GE(client, 0);
    int server = up.accept();
    ASSERT_GE(server, 0);
    const std::string part(100000, 'x');
    ASSERT_EQ(send(server, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    EXPECT_EQ(readBytes(client, part.size()), part);
    ASSERT_EQ(send(client, "more?", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(readBytes(server, 5), "more?");
    kill(pid_, SIGKILL);
    EXPECT_EQ(waitExit(pid_), -1);
    pid_ = -1;
    EXPECT_EQ(howItEnds(client), "reset");
    EXPECT_EQ(howItEnds(server), "reset");
    close(client);
    close(server);
}

// A connection zorvnet finished in order ends in order, with every byte: the tail it had handed
// to its socket when it closed still arrives.
TEST_F(Relaying, AConnectionThatEndsInOrderDeliversItsTailAndEndsInOrder) {
    Upstream up;
    int client = connectTcp(loopback(startRelay(up)));
    ASSERT_GE(client, 0);
    int server = up.accept();
    ASSERT_GE(server, 0);
    // More than the client's socket takes before it reads: zorvnet closes with bytes still queued.
    const std::string download(4 << 20, 'd');
    std::thread sender([&] {
        send(server, download.data(), download.size(), MSG_NOSIGNAL);
        shutdown(server, SHUT_WR);
    });
    shutdown(client, SHUT_WR);
    EXPECT_EQ(howItEnds(server), "end");
    std::string received = readBytes(client, download.size());
    EXPECT_EQ(received.size(), download.size());
    EXPECT_EQ(howItEnds(client), "end");
    sender.join();
    close(server);
    close(client);
}

// A notification socket of systemd's kind, which the test reads as the service manager would.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        setenv("NOTIFY_SOCKET", path.c_str(), 1);  // for the child spawned next
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" when none comes in time.
    std::string next(int ms = LIMIT_MS) {
        if (!waitReadable(fd_, ms)) return "";
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// As systemd's zorvnet@NAME starts it (--config=FILE --name=NAME with NOTIFY_SOCKET set): READY=1
// comes once the device takes an OPEN, STOPPING=1 when SIGTERM stops it, and the device goes.
TEST_F(Program, NotifiesTheServiceManagerOnceTheDeviceServesAndWhenItStops) {
    if (!ZORVNET_NOTIFIES) GTEST_SKIP() << "zorvnet is built without libsystemd";
    std::string config = root_ + "/demo.conf";
    std::ofstream(config) << "# as in /etc/zorvnet\ntcp:127.0.0.1:0=127.0.0.1:9\n--name=ignored\n";
    NotifySocket manager(root_ + "/notify");
    ASSERT_TRUE(manager.bound());
    pid_t pid = spawn({"--config=" + config, "--name=demo"}, -1);
    std::string ready = manager.next();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=serving \\\\.\\Ctrldemo"), std::string::npos) << ready;
    {
        // No retry: a manager that starts filters after READY=1 finds the device serving.
        DeviceClient library(root_ + "/devices/Ctrldemo");
        ASSERT_TRUE(library.connected());
        EXPECT_EQ(library.open().status, 0u);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(waitExit(pid), 0);
    struct stat info {};
    EXPECT_NE(stat((root_ + "/devices/Ctrldemo").c_str(), &info), 0);
}

// A start that fails (here a configuration file that is not there) never says READY=1.
TEST_F(Program, NeverNotifiesReadinessWhenTheStartFails) {
    NotifySocket manager(root_ + "/notify");
    ASSERT_TRUE(manager.bound());
    pid_t pid = spawn({"--config=" + root_ + "/missing.conf"}, -1);
    EXPECT_EQ(waitExit(pid), 2);
    EXPECT_EQ(manager.next(0), "");
}

TEST_F(Program, RefusesABadCommandLine) {
    pid_t pid = spawn({"tcp:nowhere"}, -1);
    EXPECT_EQ(waitExit(pid), 2);
}

}  // namespace
