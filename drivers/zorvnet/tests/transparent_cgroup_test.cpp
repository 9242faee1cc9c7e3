// Transparent mode for chosen programs: --cgroup, zorvnet run, and what happens to intercepted
// traffic while no filter has the device open (--unattached). The programs run in a cgroup
// folder of the test's own (<cgroup v2 mount>/zorvtest-<pid>), removed with whatever the test
// started in it however the test ends short of a kill -9.
#include "transparent_fixture.h"

#include <dirent.h>

#include "cgroup.h"

namespace {

using namespace transparent_net;

// TCP and UDP echo on one port, both families: each answer is "<peer address> <peer port> "
// and the line or datagram received. It says "ready" once it listens.
const char* const ECHO_SERVER = R"(
import socket, sys, threading
port = int(sys.argv[1])
def host(peer):
    return peer[0][7:] if peer[0].startswith('::ffff:') else peer[0]
def serve(c, peer):
    line = c.makefile('rb').readline()
    c.sendall(('%s %d ' % (host(peer), peer[1])).encode() + line)
    c.close()
def tcp(s):
    while True:
        c, peer = s.accept()
        threading.Thread(target=serve, args=(c, peer), daemon=True).start()
t = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for s in (t, u):
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('::', port))
t.listen(64)
threading.Thread(target=tcp, args=(t,), daemon=True).start()
print('ready', flush=True)
while True:
    data, peer = u.recvfrom(2048)
    u.sendto(('%s %d ' % (host(peer), peer[1])).encode() + data, peer)
)";

// Connects to the echo server from its main thread (TCP over IPv4, UDP over both), a second
// thread (IPv6), a forked child (IPv4) and that child's exec'd child (IPv6). Each line says
// whether the server saw the program's own socket ("direct") or another ("relayed": zorvnet's).
const char* const CLIENT = R"(
import os, socket, sys
import threading
mode, r4, r6, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def one(label, host, udp=False):
    fam = socket.AF_INET6 if ':' in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        if udp:
            s.sendto(label.encode() + b'\n', (host, port))
            data = s.recv(2048)
        else:
            s.connect((host, port))
            s.sendall(label.encode() + b'\n')
            data = s.makefile('rb').readline()
        seen = int(data.split()[1])
        print(label, 'direct' if seen == s.getsockname()[1] else 'relayed', flush=True)
    except OSError as e:
        print(label, 'failed', e, flush=True)
if mode == 'single':
    one(sys.argv[5], r6)
    sys.exit(0)
one(mode + '-main4', r4)
one(mode + '-udp4', r4, True)
one(mode + '-udp6', r6, True)
t = threading.Thread(target=one, args=(mode + '-thread6', r6))
t.start()
t.join()
pid = os.fork()
if pid == 0:
    one(mode + '-child4', r4)
    g = os.fork()
    if g == 0:
        os.execv(sys.executable, [sys.executable, sys.argv[0], 'single', r4, r6, str(port), mode + '-grandchild6'])
    os.waitpid(g, 0)
    os._exit(0)
os.waitpid(pid, 0)
)";

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool populated(const std::string& folder) {
    return readFile(folder + "/cgroup.events").find("populated 1") != std::string::npos;
}

// Kills what is in the group folder `folder` (the test's own processes) and removes it and the
// folders below it.
void removeGroupFolder(const std::string& folder) {
    std::vector<std::string> all{folder};
    for (size_t i = 0; i < all.size(); ++i) {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(all[i], error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            if (it->is_directory()) all.push_back(it->path().string());
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::ofstream(*it + "/cgroup.kill") << "1";
        for (int i = 0; i < LIMIT_MS && populated(*it); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rmdir(it->c_str());
    }
}

class ChosenPrograms : public TransparentNet {
protected:
    void SetUp() override {
        std::string error;
        mount_ = zorvnet::cgroup2Mount(error);
        if (mount_.empty()) GTEST_SKIP() << error;
        TransparentNet::SetUp();
        if (IsSkipped()) return;
        mine_ = "zorvtest-" + std::to_string(getpid());
        ASSERT_EQ(mkdir((mount_ + "/" + mine_).c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(mkdir((mount_ + "/" + mine_ + "/chosen").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((mount_ + "/" + mine_ + "/other").c_str(), 0755), 0);
        std::ofstream(root_ + "/echo.py") << ECHO_SERVER;
        std::ofstream(root_ + "/client.py") << CLIENT;
    }
    void TearDown() override {
        for (pid_t pid : servers_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        TransparentNet::TearDown();
        if (!mine_.empty()) removeGroupFolder(mount_ + "/" + mine_);
    }

    // argv started in `ns`, in the group `group` below the test's folder ("" for none): it
    // moves itself in before it runs the program.
    pid_t spawnIn(Netns& ns, const std::string& group, const std::vector<std::string>& argv, int* out, int* in = nullptr) {
        std::vector<std::string> all{"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                     mount_ + "/" + mine_ + (group.empty() ? "" : "/" + group) + "/cgroup.procs"};
        all.insert(all.end(), argv.begin(), argv.end());
        return ns.spawn(all, out, in);
    }
    // One line of `fd` (without its newline), or what came before the bound.
    static std::string readLine(int fd) {
        std::string said;
        char c = 0;
        while (said.size() < 256 && waitReadable(fd, LIMIT_MS) && read(fd, &c, 1) == 1 && c != '\n') said += c;
        return said;
    }
    // How many connections the host namespace's connection tracking holds (none when the
    // kernel has no connection tracking loaded at all).
    std::string trackedConnections() {
        return host_.check({"sh", "-c", "cat /proc/sys/net/netfilter/nf_conntrack_count 2>/dev/null || echo 0"});
    }
    // The echo server on `port`, up once it said so.
    void startEcho(Netns& ns, const std::string& group, uint16_t port) {
        int out = -1;
        pid_t pid = spawnIn(ns, group, {"python3", root_ + "/echo.py", std::to_string(port)}, &out);
        ASSERT_GT(pid, 0);
        servers_.push_back(pid);
        std::string said = readLine(out);
        close(out);
        ASSERT_EQ(said, "ready");
    }
    std::string group(const std::string& name) const { return mine_ + "/" + name; }

    std::string mount_, mine_;
    std::vector<pid_t> servers_;
};

TEST_F(ChosenPrograms, EveryThreadAndDescendantOfTheGroupIsInterceptedAndTheSameProgramOutsideIsNot) {
    startEcho(remote_, "", 7000);
    startZorvnet({"--cgroup=" + group("chosen")});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    // The same program, inside the group and outside it, at the same time.
    const std::vector<std::string> args{"python3", root_ + "/client.py"};
    auto with = [&](const std::string& mode) {
        std::vector<std::string> argv = args;
        for (const std::string& a : {mode, std::string(REMOTE4), std::string(REMOTE6), std::string("7000")})
            argv.push_back(a);
        return argv;
    };
    int insideOut = -1, outsideOut = -1;
    pid_t inside = spawnIn(host_, "chosen", with("in"), &insideOut);
    pid_t outside = spawnIn(host_, "other", with("out"), &outsideOut);
    std::string insideText = Netns::drain(insideOut), outsideText = Netns::drain(outsideOut);
    EXPECT_EQ(Netns::reap(inside), 0);
    EXPECT_EQ(Netns::reap(outside), 0);
    const std::vector<std::string> labels{"-child4", "-grandchild6", "-main4", "-thread6", "-udp4", "-udp6"};
    std::vector<std::string> relayed, direct;
    for (const std::string& label : labels) {
        relayed.push_back("in" + label + " relayed");
        direct.push_back("out" + label + " direct");
    }
    EXPECT_EQ(sortedLines(insideText), relayed) << insideText;
    EXPECT_EQ(sortedLines(outsideText), direct) << outsideText;

    // The filter saw the four connections and two UDP sockets of the group, none of the other.
    auto connected = filter.copy(filter.connected);
    auto endpoints = filter.copy(filter.endpoints);
    EXPECT_EQ(connected.size(), 4u);
    EXPECT_EQ(endpoints.size(), 2u);
    size_t ofMain = 0;
    for (const auto& c : connected) {
        EXPECT_NE(unsigned(c.processId), uint32_t(outside));
        ofMain += unsigned(c.processId) == uint32_t(inside);
    }
    EXPECT_EQ(ofMain, 2u);  // the main thread's and the second thread's
    for (const auto& e : endpoints) EXPECT_EQ(unsigned(e.processId), uint32_t(inside));
}

TEST_F(ChosenPrograms, InboundOnlyToAListenerOfTheGroup) {
    startEcho(host_, "chosen", 8090);
    startEcho(host_, "other", 8091);
    startZorvnet({"--cgroup=" + group("chosen"), "--inbound=8090,8091"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    std::string set = awaitSet("inbound_tcp", "elements = { 8090, 8091 }");
    ASSERT_NE(set.find("elements = { 8090, 8091 }"), std::string::npos) << set;
    set = awaitSet("inbound_udp", "elements = { 8090, 8091 }");
    ASSERT_NE(set.find("elements = { 8090, 8091 }"), std::string::npos) << set;

    // The group's server sees the connection come from the host (zorvnet); the other the peer.
    for (bool udp : {false, true}) {
        for (uint16_t port : {8090, 8091}) {
            int s = remote_.socketIn(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM);
            Address to;
            ASSERT_TRUE(zorvnet::parseAddress(std::string(HOST4) + ":" + std::to_string(port), to));
            ASSERT_EQ(connect(s, to.get(), to.length), 0) << strerror(errno);
            ASSERT_EQ(send(s, "hi\n", 3, MSG_NOSIGNAL), 3);
            ASSERT_TRUE(waitReadable(s, LIMIT_MS)) << port << (udp ? " udp" : " tcp");
            char reply[256] = {};
            ASSERT_GT(recv(s, reply, sizeof reply - 1, 0), 0);
            close(s);
            std::string peer = std::string(reply).substr(0, std::string(reply).find(' '));
            if (port == 8090)
                EXPECT_NE(peer, REMOTE4) << (udp ? "udp" : "tcp");
            else
                EXPECT_EQ(peer, REMOTE4) << (udp ? "udp" : "tcp");
        }
    }
    auto connected = filter.copy(filter.connected);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(unsigned(connected[0].direction), unsigned(zorvapi::ZORV_DIRECTION_IN));
    EXPECT_EQ(slotText(connected[0].localAddress), std::string(HOST4) + ":8090");
    EXPECT_EQ(filter.copy(filter.endpoints).size(), 1u);
}

// A chosen program's connection that was open before zorvnet started, and the connections and
// datagrams that peers start with a server of the group on a port that is not --inbound, are
// not intercepted (each reply reaches the peer from the server's own port), while the group's
// new connections are; and none of it turns on connection tracking in the namespace.
TEST_F(ChosenPrograms, TheGroupsEarlierConnectionsAndItsServersAnswersAreLeftAloneWithoutConnectionTracking) {
    ASSERT_EQ(trackedConnections(), "0\n") << "the namespace tracks connections before the test";
    startEcho(remote_, "", 7000);
    startEcho(host_, "chosen", 8092);
    std::ofstream(root_ + "/early.py") << R"(
import socket, sys
s = socket.create_connection((sys.argv[1], 7000), timeout=10)
print('connected', flush=True)
sys.stdin.readline()
s.sendall(b'early\n')
seen = int(s.makefile('rb').readline().split()[1])
print('early', 'direct' if seen == s.getsockname()[1] else 'relayed', flush=True)
)";
    int earlyOut = -1, earlyIn = -1;
    pid_t early = spawnIn(host_, "chosen", {"python3", root_ + "/early.py", REMOTE4}, &earlyOut, &earlyIn);
    ASSERT_EQ(readLine(earlyOut), "connected");

    startZorvnet({"--cgroup=" + group("chosen")});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    for (const char* host : {HOST4, HOST6}) {
        for (bool udp : {false, true}) {
            SCOPED_TRACE(std::string(host) + (udp ? " udp" : " tcp"));
            const bool v6 = std::string(host) == HOST6;
            int s = remote_.socketIn(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM);
            Address to;
            ASSERT_TRUE(zorvnet::parseAddress((v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":8092", to));
            ASSERT_EQ(connect(s, to.get(), to.length), 0) << strerror(errno);
            for (int exchange = 0; exchange < 2; ++exchange) {  // a peer's datagram is answered twice
                ASSERT_EQ(send(s, "hi\n", 3, MSG_NOSIGNAL), 3);
                ASSERT_TRUE(waitReadable(s, LIMIT_MS)) << "no answer";
                char reply[256] = {};
                ASSERT_GT(recv(s, reply, sizeof reply - 1, 0), 0);
                EXPECT_EQ(std::string(reply).substr(0, std::string(reply).find(' ')), v6 ? REMOTE6 : REMOTE4);
                if (!udp) break;
            }
            close(s);
        }
    }
    ASSERT_EQ(write(earlyIn, "\n", 1), 1);
    EXPECT_EQ(Netns::drain(earlyOut), "early direct\n");
    EXPECT_EQ(Netns::reap(early), 0);
    close(earlyIn);

    int out = -1;
    pid_t pid = spawnIn(host_, "chosen", {"python3", root_ + "/client.py", "in", REMOTE4, REMOTE6, "7000"}, &out);
    std::string text = Netns::drain(out);
    EXPECT_EQ(Netns::reap(pid), 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_EQ(text.find("direct"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    EXPECT_EQ(filter.copy(filter.connected).size(), 4u);
    EXPECT_EQ(filter.copy(filter.endpoints).size(), 2u);
    EXPECT_EQ(trackedConnections(), "0\n");
}

// The rules follow an intercepted TCP connection by its addresses; once it has ended, in order
// or by zorvnet's reset of a blocked one, it is forgotten within minutes, not kept for days.
TEST_F(ChosenPrograms, AnEndedOrBlockedConnectionIsForgottenSoon) {
    startEcho(remote_, "", 7000);
    startZorvnet({"--cgroup=" + group("chosen")});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    auto once = [&](const char* label) {
        int out = -1;
        pid_t pid = spawnIn(host_, "chosen",
                            {"python3", root_ + "/client.py", "single", REMOTE4, REMOTE6, "7000", label}, &out);
        std::string text = Netns::drain(out);
        Netns::reap(pid);
        return text;
    };
    // Each element of the set, with what is left of its time.
    auto followed = [&] {
        std::string set = host_.check({"nft", "list", "set", "inet", "zorvnet_zt", "flows6"});
        std::vector<std::string> elements;
        for (size_t at = set.find("fd77::1 . "); at != std::string::npos; at = set.find("fd77::1 . ", at + 1)) {
            size_t end = set.find_first_of(",}\n", at);
            elements.push_back(set.substr(at, end - at));
        }
        return elements;
    };
    EXPECT_EQ(once("ended"), "ended relayed\n");
    filter.decide([](zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) { r->filteringFlags |= zorvapi::ZORV_BLOCK; });
    std::string blocked = once("blocked");
    EXPECT_NE(blocked.find("blocked failed"), std::string::npos) << blocked;
    std::vector<std::string> elements = followed();
    ASSERT_EQ(elements.size(), 2u) << host_.check({"nft", "list", "set", "inet", "zorvnet_zt", "flows6"});
    for (const std::string& element : elements) {
        size_t expires = element.find("expires ");
        ASSERT_NE(expires, std::string::npos) << element;
        EXPECT_EQ(element.find('d', expires), std::string::npos) << element;  // not "expires 4d23h..."
    }
}

// nft takes a group's id when the rules load: a group removed and made again is another group,
// which zorvnet gives the rules again; while it is gone nothing of it is intercepted.
TEST_F(ChosenPrograms, AGroupMadeAnewIsInterceptedAgain) {
    startEcho(remote_, "", 7000);
    startZorvnet({"--cgroup=" + group("chosen")});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    auto once = [&] {
        int out = -1;
        pid_t pid = spawnIn(host_, "chosen",
                            {"python3", root_ + "/client.py", "single", REMOTE4, REMOTE6, "7000", "x"}, &out);
        std::string text = Netns::drain(out);
        Netns::reap(pid);
        return text;
    };
    ASSERT_EQ(once(), "x relayed\n");
    const std::string folder = mount_ + "/" + group("chosen");
    ASSERT_EQ(rmdir(folder.c_str()), 0) << strerror(errno);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string seen;
    for (int i = 0; i < 50 && (seen = once()) != "x relayed\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, "x relayed\n");
    EXPECT_EQ(filter.copy(filter.connected).size(), 2u);
}

// Each refusal is one line that says what is wrong, and leaves nothing behind.
TEST_F(ChosenPrograms, BadGroupsAreRefusedAtStartWithOneLineAndNothingLeft) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string says;
    } cases[] = {
        {{ZORVNET_BINARY, "--transparent", "--name=zt", "--cgroup=" + mine_ + "/missing"}, 1,
         "zorvnet: --cgroup: no cgroup " + mine_ + "/missing in " + mount_},
        {{ZORVNET_BINARY, "--transparent", "--name=zt", "--cgroup=" + mine_ + "/../.."}, 2, "\"..\" are not taken"},
        {{ZORVNET_BINARY, "--transparent", "--name=zt", "--cgroup=/"}, 2, "the root group holds every program"},
        {{ZORVNET_BINARY, "--cgroup=" + group("chosen")}, 2, "need --transparent"},
        // Without a cgroup v2 mount (in a mount namespace of its own that has none).
        {{"unshare", "--mount", "--propagation", "private", "sh", "-c", "umount -l \"$0\" && exec \"$@\"", mount_,
          ZORVNET_BINARY, "--transparent", "--name=zt", "--cgroup=" + group("chosen")},
         1, "zorvnet: --cgroup: no cgroup v2 hierarchy is mounted"},
    };
    for (const Case& c : cases) {
        int out = -1;
        pid_t pid = host_.spawn(c.argv, &out, nullptr, {"ZORV_HOST_ROOT=" + root_});
        std::string text = Netns::drain(out);
        EXPECT_EQ(Netns::reap(pid), c.code) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(hostState(), before_) << c.says;
    }
}

TEST(CgroupMount, FoundOnUnifiedAndHybridSystemsAndNoneWithoutIt) {
    const std::string v1 = "30 25 0:26 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n";
    EXPECT_EQ(zorvnet::cgroup2MountIn("29 23 0:25 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n"),
              "/sys/fs/cgroup");
    EXPECT_EQ(zorvnet::cgroup2MountIn(v1 + "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"),
              "/sys/fs/cgroup/unified");
    EXPECT_EQ(zorvnet::cgroup2MountIn("46 36 0:42 / /run/my\\040groups rw - cgroup2 none rw\n"), "/run/my groups");
    EXPECT_EQ(zorvnet::cgroup2MountIn(v1), "");

    struct Case {
        std::string given, plain;
    } paths[] = {{"a", "a"}, {"/a//b/", "a/b"}, {"a b/c,d", "a b/c,d"}, {"..", ""}, {"a/../b", ""}, {"./a", ""},
                 {"", ""}, {"///", ""}, {"a\"b", ""}, {"a\\b", ""}, {"a\nb", ""}};
    for (const Case& c : paths) {
        std::string plain, error;
        EXPECT_EQ(zorvnet::normalGroupPath(c.given, plain, error), !c.plain.empty()) << c.given;
        EXPECT_EQ(plain, c.plain) << c.given;
    }
    // A folder that is no cgroup, and a link out of the hierarchy, are not groups.
    std::string error;
    zorvnet::ChosenGroup group;
    EXPECT_FALSE(zorvnet::resolveGroup("/tmp", "x", group, error));
    std::string mount = zorvnet::cgroup2Mount(error);
    if (!mount.empty()) {
        EXPECT_FALSE(zorvnet::resolveGroup(mount, "../../tmp", group, error));
        EXPECT_FALSE(zorvnet::resolveGroup(mount, "x/..", group, error));
    }
}

// zorvnet run: the command's tree only, its exit status, and nothing left.
class RunUnder : public ChosenPrograms {
protected:
    // zorvnet run in the host namespace; its output in `out`.
    pid_t startRun(const std::vector<std::string>& command, int* out, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{ZORVNET_BINARY, "run", "--name=zt"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return host_.spawn(argv, out, nullptr, {"ZORV_HOST_ROOT=" + root_});
    }
    bool served() {
        for (int i = 0; i < LIMIT_MS; ++i) {
            DeviceClient probe(root_ + "/devices/Ctrlzt");
            if (probe.connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::string runFolder(pid_t zorvnet) const {
        return mount_ + "/" + zorvnet::RunGroup::PARENT + "/zt-" + std::to_string(zorvnet);
    }
};

TEST_F(RunUnder, TheCommandsBytesGoThroughTheFilterItsStatusIsPassedOnAndNothingIsLeft) {
    const std::string download = pattern(1 << 20, 5);
    HttpServer server(remote_, 8080, download);
    startEcho(remote_, "", 7000);
    struct Case {
        std::vector<std::string> command;
        int code;
    } cases[] = {
        {{"curl", "-sS", "-g", "--noproxy", "*", "-m", "20", "-o", root_ + "/out",
          "http://[" + std::string(REMOTE6) + "]:8080/"},
         0},
        {{"python3", "-c",
          "import socket, sys\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.settimeout(5)\n"
          "s.sendto(b'exact\\x00bytes', ('" + std::string(REMOTE4) + "', 7000))\n"
          "sys.exit(0 if s.recv(100).endswith(b' exact\\x00bytes') else 1)\n"},
         0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        // The commands with traffic wait for the filter (as intercepted connections do); the
        // others may have ended before it could open the device.
        const bool traffic = c.command[0] != "sh";
        Recording<PassThroughFilter> filter;
        int out = -1;
        pid_t zorvnet = startRun(c.command, &out);
        std::unique_ptr<LibrarySession> library;
        if (traffic) {
            ASSERT_TRUE(served()) << c.command[0];
            library = std::make_unique<LibrarySession>(&filter);
            ASSERT_TRUE(library->ok);
        }
        std::string text = Netns::drain(out);
        EXPECT_EQ(Netns::reap(zorvnet), c.code) << c.command[0] << ": " << text;
        library.reset();
        if (c.command[0] == "curl") {
            EXPECT_TRUE(readFile(root_ + "/out") == download);
            EXPECT_EQ(filter.copy(filter.connected).size(), 1u);
            EXPECT_GE(filter.bytesIn.load(), download.size());
        }
        if (c.command[0] == "python3") {
            EXPECT_EQ(filter.copy(filter.endpoints).size(), 1u);
        }
        EXPECT_EQ(hostState(), before_) << c.command[0];
        EXPECT_FALSE(std::filesystem::exists(runFolder(zorvnet))) << c.command[0];
    }
    // The same program outside is not intercepted (the server sees its own socket).
    int out = -1;
    pid_t zorvnet = startRun({"sleep", "30"}, &out);
    ASSERT_TRUE(served());
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    int clientOut = -1;
    pid_t client = host_.spawn({"python3", root_ + "/client.py", "single", REMOTE4, REMOTE6, "7000", "x"}, &clientOut);
    EXPECT_EQ(Netns::drain(clientOut), "x direct\n");
    Netns::reap(client);
    EXPECT_TRUE(filter.copy(filter.connected).empty());
    kill(zorvnet, SIGTERM);  // ends the tree as well, and passes its status on
    Netns::drain(out);
    EXPECT_EQ(Netns::reap(zorvnet), 128 + SIGTERM);
    EXPECT_EQ(hostState(), before_);
    EXPECT_FALSE(std::filesystem::exists(runFolder(zorvnet)));
}

// Another run's start (a test running beside this one) may take the leftover first: either
// way it goes, with its processes.
TEST_F(RunUnder, WhatAKilledRunLeavesIsRemovedAtTheNextStart) {
    int out = -1;
    pid_t first = startRun({"sh", "-c", "sleep 30 & sleep 30 & wait"}, &out);
    ASSERT_TRUE(served());
    const std::string leftover = runFolder(first);
    std::vector<pid_t> tree;
    for (int i = 0; i < LIMIT_MS && tree.size() < 3; ++i) {
        tree.clear();
        std::istringstream procs(readFile(leftover + "/cgroup.procs"));
        for (pid_t pid; procs >> pid;) tree.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(tree.size(), 3u);  // sh and its two sleeps
    kill(first, SIGKILL);
    Netns::reap(first);
    Netns::drain(out);
    EXPECT_NE(hostState(), before_);  // a killed zorvnet cannot clean up

    bool left = std::filesystem::exists(leftover);
    pid_t next = startRun({"true"}, &out);
    std::string text = Netns::drain(out);
    EXPECT_EQ(Netns::reap(next), 0) << text;
    if (left) {
        EXPECT_NE(text.find("removed the group zt-" + std::to_string(first)), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));
    for (pid_t pid : tree) {
        bool gone = false;
        for (int i = 0; i < LIMIT_MS && !(gone = kill(pid, 0) != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(gone) << pid;
    }
    EXPECT_EQ(hostState(), before_);
}

// What a program sees while no filter has the device open, and when the filter comes late.
TEST_F(ChosenPrograms, UnattachedHoldWaitsPassRelaysResetRefuses) {
    const std::string download = pattern(1 << 20, 6);
    HttpServer server(remote_, 8080, download);
    startEcho(remote_, "", 7000);
    const std::string url = "http://" + std::string(REMOTE4) + ":8080/";
    auto udp = [&] {
        return runInHost({"python3", "-c",
                          "import socket\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.settimeout(1)\n"
                          "s.sendto(b'u', ('" + std::string(REMOTE4) + "', 7000))\n"
                          "try:\n    print(s.recv(100).split()[-1].decode())\nexcept OSError:\n    print('none')\n"})
            .output;
    };
    auto shortCurl = [&] {
        return runInHost({"curl", "-sS", "-g", "--noproxy", "*", "-m", "2", "-o", root_ + "/out", url});
    };

    startZorvnet({"--unattached=hold"});
    EXPECT_EQ(shortCurl().code, 28);  // waits in the backlog
    EXPECT_EQ(udp(), "none\n");
    // A filter that comes late takes the waiting connection.
    int out = -1;
    pid_t waiting = host_.spawn({"curl", "-sS", "-g", "--noproxy", "*", "-m", "20", "-o", root_ + "/late", url}, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        Recording<PassThroughFilter> filter;
        LibrarySession library(&filter);
        ASSERT_TRUE(library.ok);
        Netns::drain(out);
        EXPECT_EQ(Netns::reap(waiting), 0);
        EXPECT_TRUE(readFile(root_ + "/late") == download);
        EXPECT_GE(filter.copy(filter.connected).size(), 1u);  // with the timed-out curl's, which waited too
    }
    stopZorvnet();

    startZorvnet({"--unattached=pass"});
    Run passed = shortCurl();
    EXPECT_EQ(passed.code, 0) << passed.output;
    EXPECT_TRUE(readFile(root_ + "/out") == download);
    EXPECT_EQ(udp(), "u\n");
    {
        // Once a filter opens the device, new connections are filtered again.
        Recording<PassThroughFilter> filter;
        LibrarySession library(&filter);
        ASSERT_TRUE(library.ok);
        EXPECT_EQ(shortCurl().code, 0);
        EXPECT_EQ(filter.copy(filter.connected).size(), 1u);
    }
    EXPECT_EQ(shortCurl().code, 0);  // and pass once it has gone
    stopZorvnet();

    startZorvnet({"--unattached=reset"});
    Run refused = shortCurl();
    EXPECT_TRUE(resetByInterceptor(refused.code)) << refused.code << " " << refused.output;
    EXPECT_EQ(udp(), "none\n");
    stopZorvnet();
}

// A filter killed mid-download: under every policy the download ends at once, with an error.
TEST_F(ChosenPrograms, AFilterKilledMidDownloadEndsTheTransferUnderEveryPolicy) {
#ifndef ZORV_PASSTHROUGH_BINARY
    GTEST_SKIP() << "built without the example filters";
#else
    const std::string download = pattern(16 << 20, 7);
    HttpServer server(remote_, 8080, download);
    for (const char* policy : {"hold", "pass", "reset"}) {
        const std::string cut = root_ + "/cut-" + policy;
        startZorvnet({std::string("--unattached=") + policy});
        int filterOut = -1;
        pid_t filter = host_.spawn({ZORV_PASSTHROUGH_BINARY, "zt"}, &filterOut, nullptr, {"ZORV_HOST_ROOT=" + root_});
        ASSERT_TRUE(waitReadable(filterOut, LIMIT_MS)) << policy;
        char said[64] = {};
        ASSERT_GT(read(filterOut, said, sizeof said - 1), 0);
        ASSERT_EQ(std::string(said).find("filtering through zt"), 0u) << said;
        int out = -1;
        // 1 MB/s: the transfer takes 16 s unless something ends it.
        pid_t client = host_.spawn({"curl", "-sS", "-g", "--noproxy", "*", "-m", "30", "--limit-rate", "1M", "-o",
                                    cut, "http://" + std::string(REMOTE4) + ":8080/"},
                                   &out);
        for (int i = 0; i < LIMIT_MS && readFile(cut).size() < 100000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(readFile(cut).size(), 100000u) << policy;
        kill(filter, SIGKILL);
        auto killed = std::chrono::steady_clock::now();
        int code = Netns::reap(client);
        auto took = std::chrono::steady_clock::now() - killed;
        Netns::drain(out);
        Netns::reap(filter);
        close(filterOut);
        EXPECT_TRUE(code == 56 || code == 18) << policy << ": curl " << code;  // reset, or cut short
        // A bound that only a hang breaks (the transfer alone would take 16 s).
        EXPECT_LT(took, std::chrono::seconds(5)) << policy;
        stopZorvnet();
    }
#endif
}

}  // namespace
