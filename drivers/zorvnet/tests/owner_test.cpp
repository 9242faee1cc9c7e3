// Finding the process that owns a socket: socket diagnostics by address, then the /proc index.
// Loopback only.
#include "harness.h"

#include <sys/stat.h>

#include <fstream>

#include "owner.h"

namespace {

using namespace zorvtest;
using zorvnet::Address;
using zorvnet::ProcessIndex;

uint64_t inodeOf(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

Address localOf(int fd) {
    Address a;
    a.length = sizeof a.storage;
    getsockname(fd, a.get(), &a.length);
    return a;
}

Address peerOf(int fd) {
    Address a;
    a.length = sizeof a.storage;
    getpeername(fd, a.get(), &a.length);
    return a;
}

// A connected loopback pair of `family`, the listener kept for its own lookups.
struct Pair {
    int listener = -1, client = -1, server = -1;
    explicit Pair(int family, bool dualStackListener = false) {
        listener = socket(dualStackListener ? AF_INET6 : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Address any;
        zorvnet::parseAddress(family == AF_INET && !dualStackListener ? "127.0.0.1:0" : "[::]:0", any);
        if (dualStackListener) {
            int zero = 0;
            setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        bind(listener, any.get(), any.length);
        listen(listener, 4);
        Address to;
        zorvnet::parseAddress(family == AF_INET ? "127.0.0.1:" + std::to_string(portOf(listener))
                                                : "[::1]:" + std::to_string(portOf(listener)),
                              to);
        client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(client, to.get(), to.length);
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Pair() {
        close(client);
        close(server);
        close(listener);
    }
};

TEST(SocketOwner, DiagnosticsFindTcpSocketsByTheirAddressesInBothFamilies) {
    struct Case {
        int family;
        bool dualStack;
    } cases[] = {{AF_INET, false}, {AF_INET6, false}, {AF_INET, true}};
    for (const Case& c : cases) {
        Pair pair(c.family, c.dualStack);
        ASSERT_GE(pair.server, 0);
        zorvnet::SocketOwner client = zorvnet::findTcpSocket(localOf(pair.client), peerOf(pair.client));
        EXPECT_EQ(client.inode, inodeOf(pair.client)) << c.family;
        EXPECT_EQ(client.uid, geteuid());
        // The accepted side of a dual-stack listener reports mapped addresses; found all the same.
        EXPECT_EQ(zorvnet::findTcpSocket(localOf(pair.server), peerOf(pair.server)).inode, inodeOf(pair.server));
        EXPECT_EQ(zorvnet::findTcpListener(localOf(pair.server)).inode, inodeOf(pair.listener));
        // The same addresses with a port nobody uses: nothing.
        Address nowhere = peerOf(pair.client);
        reinterpret_cast<sockaddr_in*>(&nowhere.storage)->sin_port = 0;
        zorvnet::SocketOwner none = zorvnet::findTcpSocket(localOf(pair.client), nowhere);
        EXPECT_EQ(none.inode, 0u);
        EXPECT_EQ(none.error, 0) << "no such socket is an answer, not a failure";
    }
}

// The kernel's error answer to a lookup is the lookup's result, not an empty answer: a caller
// can tell "no such socket" from "not known".
TEST(SocketOwner, AnErrorAnswerIsReportedNotTakenForNoSocket) {
    inet_diag_req_v2 request{};
    request.sdiag_family = 255;  // no such address family
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    for (bool dump : {true, false}) {
        size_t answered = 0;
        EXPECT_EQ(zorvnet::socketDiagnostics(request, dump, [&](const inet_diag_msg&) { return ++answered != 0; }),
                  EINVAL)
            << (dump ? "dump" : "exact lookup");
        EXPECT_EQ(answered, 0u);
    }
    request.sdiag_family = AF_INET;
    size_t answered = 0;
    EXPECT_EQ(zorvnet::socketDiagnostics(request, true, [&](const inet_diag_msg&) { return ++answered != 0; }), 0);
}

TEST(SocketOwner, DiagnosticsFindUdpSocketsBoundToTheAddressOrTheWildcard) {
    int exact = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), wildcard = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Address a = loopback(), any;
    ASSERT_EQ(bind(exact, a.get(), a.length), 0);
    ASSERT_TRUE(zorvnet::parseAddress("[::]:0", any));
    ASSERT_EQ(bind(wildcard, any.get(), any.length), 0);
    EXPECT_EQ(zorvnet::findUdpSocket(localOf(exact)).inode, inodeOf(exact));
    EXPECT_EQ(zorvnet::findUdpSocket(loopback(portOf(wildcard))).inode, inodeOf(wildcard));  // IPv4 on [::]
    close(exact);
    EXPECT_EQ(zorvnet::findUdpSocket(localOf(wildcard)).inode, inodeOf(wildcard));
    close(wildcard);
}

TEST(SocketOwner, ListenedPortsAreThoseWithAListenerNow) {
    Pair pair(AF_INET);
    uint16_t open = portOf(pair.listener);
    int unused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    Address a = loopback();
    bind(unused, a.get(), a.length);
    uint16_t closed = portOf(unused);
    EXPECT_EQ(zorvnet::listenedPorts({closed, open}), (std::vector<uint16_t>{open}));
    close(unused);
}

TEST(ProcessIndex, FindsTheOwnerOfASocketAndNobodyOnceItExited) {
    ProcessIndex index;
    Pair pair(AF_INET);
    EXPECT_EQ(index.owner(zorvnet::findTcpSocket(localOf(pair.client), peerOf(pair.client))), getpid());

    // A child connects, reports its socket's inode, and waits to be told to exit.
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        Address to = loopback(portOf(pair.listener));
        connect(fd, to.get(), to.length);
        uint64_t inode = inodeOf(fd);
        ssize_t ignored = write(report[1], &inode, sizeof inode);
        char c;
        ignored = read(release[0], &c, 1);
        (void)ignored;
        _exit(0);
    }
    uint64_t inode = 0;
    ASSERT_EQ(read(report[0], &inode, sizeof inode), ssize_t(sizeof inode));
    EXPECT_EQ(index.owner(inode, geteuid()), child);
    EXPECT_EQ(index.owner(inode, geteuid()), child);  // from the index, checked against /proc
    // Found again by a fresh index once many processes started after it (not among the newest).
    for (int i = 0; i < 100; ++i) {
        pid_t filler = fork();
        if (filler == 0) _exit(0);
        waitpid(filler, nullptr, 0);
    }
    EXPECT_EQ(ProcessIndex().owner(inode, geteuid()), child);
    close(release[1]);
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_EQ(index.owner(inode, geteuid()), 0);  // a process that exited owns nothing
    EXPECT_EQ(index.owner(0, 0), 0);
    close(report[0]);
    close(report[1]);
    close(release[0]);
}

// A process folder tree of the test's own: each process a folder with `status` and `fd/`,
// whose entries are links like /proc's ("socket:[N]" or a path), and `loadavg` naming the
// newest pid.
class FakeProc {
public:
    FakeProc() {
        char pattern[] = "/tmp/zorvnet-proc-XXXXXX";
        root_ = mkdtemp(pattern) ? pattern : "";
        std::ofstream(root_ + "/loadavg") << "0.00 0.00 0.00 1/1 100000\n";  // no process among the newest
    }
    ~FakeProc() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    void process(pid_t pid, const std::vector<uint64_t>& sockets, int otherDescriptors = 0) {
        std::string folder = root_ + "/" + std::to_string(pid);
        std::filesystem::create_directories(folder + "/fd");
        std::ofstream(folder + "/status") << "Name:\tfake\nTgid:\t" << pid << "\n";
        int fd = 0;
        for (int i = 0; i < otherDescriptors; ++i) symlink("/dev/null", (folder + "/fd/" + std::to_string(fd++)).c_str());
        for (uint64_t inode : sockets)
            symlink(("socket:[" + std::to_string(inode) + "]").c_str(), (folder + "/fd/" + std::to_string(fd++)).c_str());
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// A lookup reads no more than its budget allows, in descriptors or in time, and then gives up
// without an owner; a process it was cut short in is looked at whole by a later lookup.
TEST(ProcessIndex, ALookupStopsAtItsBudgetOfDescriptorsOrTime) {
    FakeProc proc;
    proc.process(900, {}, 5000);  // looked at first (newest first): many descriptors, no socket
    proc.process(500, {777, 778});
    struct Case {
        const char* what;
        zorvnet::LookupBudget budget;
        uint64_t msPerClockRead;
    } cases[] = {
        {"descriptors", {1000, UINT64_MAX, nullptr}, 0},
        {"time", {1000000, 1000 + 5, nullptr}, 1},  // the clock moves 1 ms at each read
    };
    for (const Case& c : cases) {
        uint64_t now = 1000;
        ProcessIndex index(proc.root(), [&] { return now += c.msPerClockRead; });
        EXPECT_EQ(index.owner(777, 0, c.budget), 0) << c.what;
        EXPECT_LE(index.descriptorsRead(), 1000u) << c.what;
        EXPECT_GT(index.descriptorsRead(), 0u) << c.what;
        // Another socket of the process behind the one cut short, with room to look: found.
        EXPECT_EQ(index.owner(778, 0, zorvnet::LookupBudget{}), 500) << c.what;
    }
}

// A program's next socket is looked for in that program first: programs started since, however
// many descriptors they hold, cost nothing while the last owner holds it.
TEST(ProcessIndex, TheLastOwnerFoundIsLookedAtFirst) {
    FakeProc proc;
    proc.process(500, {41}, 10);
    ProcessIndex index(proc.root());
    EXPECT_EQ(index.owner(41, 0), 500);
    proc.process(950, {}, 3000);  // started since, not seen yet: the usual first place to look
    proc.process(960, {}, 3000);
    std::filesystem::create_symlink("socket:[42]", proc.root() + "/500/fd/20");
    uint64_t before = index.descriptorsRead();
    EXPECT_EQ(index.owner(42, 0), 500);
    EXPECT_LE(index.descriptorsRead() - before, 12u);
    // One that the last owner does not hold is still found elsewhere.
    proc.process(970, {43});
    EXPECT_EQ(index.owner(43, 0), 970);
}

// A socket no process holds is remembered as such: asked again, no descriptor is read, until
// the memory of it expires; then it is looked for again (and found, once a process holds it).
// Another index sharing the memory (the quick lookups' beside the thorough ones') knows it too.
TEST(ProcessIndex, AMissIsRememberedUntilItExpires) {
    FakeProc proc;
    proc.process(300, {11, 12}, 50);
    uint64_t now = 1000;
    auto clock = [&] { return now; };
    zorvnet::MissMemory misses(clock);
    ProcessIndex index(proc.root(), clock, &misses), beside(proc.root(), clock, &misses);
    EXPECT_EQ(index.owner(99, 0), 0);
    uint64_t afterMiss = index.descriptorsRead();
    EXPECT_GT(afterMiss, 0u);
    proc.process(301, {99});  // it turns up, as a socket passed on to a new process would
    EXPECT_EQ(index.owner(99, 0), 0);
    EXPECT_EQ(index.descriptorsRead(), afterMiss);
    pid_t quick = -1;
    EXPECT_TRUE(beside.quickOwner(99, 0, zorvnet::LookupBudget{}, quick));  // decided by the memory
    EXPECT_EQ(quick, 0);
    EXPECT_EQ(beside.descriptorsRead(), 0u);
    now += zorvnet::MissMemory::MISS_MS;
    EXPECT_EQ(index.owner(99, 0), 301);
    // Found ones are known: asked again, one descriptor (the one that held it) is read.
    uint64_t before = index.descriptorsRead();
    EXPECT_EQ(index.owner(11, 0), 300);
    EXPECT_EQ(index.descriptorsRead(), before + 1);
}

// The memory of misses is bounded: above its limit the oldest is forgotten first, and one
// remembered anew counts from then on.
TEST(ProcessIndex, TheMemoryOfMissesForgetsTheOldestAboveItsLimit) {
    uint64_t now = 1000;
    zorvnet::MissMemory misses([&] { return now; });
    misses.remember(1);
    ++now;
    misses.remember(2);
    misses.remember(1);  // anew: now younger than 2
    for (uint64_t inode = 3; inode <= zorvnet::MissMemory::MISS_LIMIT; ++inode) misses.remember(inode);  // full
    EXPECT_TRUE(misses.remembered(1) && misses.remembered(2));
    misses.remember(5000000);  // one above the limit: 2 goes, as the oldest
    EXPECT_FALSE(misses.remembered(2));
    EXPECT_TRUE(misses.remembered(1));
    EXPECT_TRUE(misses.remembered(5000000));
}

}  // namespace
