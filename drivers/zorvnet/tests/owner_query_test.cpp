// The owner query on the device link: a forward pair's client on this host is looked up as an
// intercepted one is, and its uid, name and executable are answered from then on, after it has
// exited, and after its close until the library reads again.
#include "harness.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>

#include "zorvapi_owner.h"

namespace {

using namespace zorvtest;

constexpr uint32_t QUERY_OWNER = 0x220198;
constexpr uint32_t RECORD = 4168;

Reply askOwner(DeviceClient& library, uint32_t kind, uint64_t id, uint32_t outSize = 16 + RECORD,
               const std::string& input = "") {
    return library.completion(library.sendRequest(3, QUERY_OWNER, outSize, input.empty() ? message(kind, id, "") : input));
}

struct Owner {
    uint32_t uid = 0, pid = 0;
    std::string name, exe;
};

Owner ownerOf(const Reply& reply) {
    Owner o;
    if (reply.body.size() != 16 + RECORD) return o;
    o.uid = getU32(reply.body, 16);
    o.pid = getU32(reply.body, 20);
    o.name = reply.body.substr(24, 64).c_str();
    o.exe = reply.body.substr(88, 4096).c_str();
    return o;
}

// A child that names itself, sends to `to` over TCP or UDP, and exits once `release` closes.
// Only system calls after the fork: the test has other threads.
pid_t client(const zorvnet::Address& to, bool udp, int& release) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        prctl(PR_SET_NAME, "owner-child", 0, 0, 0);
        int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, to.get(), to.length) != 0 || send(fd, "hi", 2, 0) != 2) _exit(1);
        char byte;
        while (read(gate[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    release = gate[1];
    return pid;
}

class OwnerQuery : public DriverFixture {
protected:
    void expectSelfAsOwner(const Reply& reply, pid_t child) {
        ASSERT_EQ(reply.status, 0u);
        ASSERT_EQ(reply.body.size(), 16u + RECORD);
        Owner o = ownerOf(reply);
        EXPECT_EQ(o.uid, getuid());
        EXPECT_EQ(o.pid, uint32_t(child));
        EXPECT_EQ(o.name, "owner-child");
        EXPECT_EQ(o.exe, std::filesystem::read_symlink("/proc/self/exe").string());
    }
};

TEST_F(OwnerQuery, ATcpClientsOwnerIsAnsweredAfterItExitedAndAfterItsCloseUntilTheNextRead) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    int release = -1;
    pid_t child = client(listenAddress(0), false, release);
    ASSERT_GT(child, 0);
    Event request = library->next();
    ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    zorvapi::_ZORV_TCP_CONNECTION record;
    std::memcpy(&record, request.payload.data(), sizeof record);
    EXPECT_EQ(record.processId, uint32_t(child));  // no longer 0 for a pair's client on this host

    close(release);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    expectSelfAsOwner(askOwner(*library, 6, request.id), child);  // while its connect request waits
    EXPECT_EQ(askOwner(*library, 17, request.id).status, 1168u);  // a TCP id is no UDP endpoint

    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, request.id, request.payload)).status, 0u);
    int upstream = up.accept();
    ASSERT_GE(upstream, 0);
    EXPECT_EQ(library->next().code, MSG_TCP_CONNECTED);
    // The child's bytes and end, then the upstream's end: both directions end in order.
    EXPECT_EQ(library->nextNotReadiness().payload, "hi");
    Event end = library->nextNotReadiness();
    EXPECT_TRUE(end.code == MSG_TCP_SEND && end.payload.empty());
    ASSERT_EQ(library->write(message(MSG_TCP_SEND, request.id, "")).status, 0u);
    shutdown(upstream, SHUT_WR);
    Event upEnd = library->nextNotReadiness();
    EXPECT_TRUE(upEnd.code == MSG_TCP_RECEIVE && upEnd.payload.empty());
    ASSERT_EQ(library->write(message(MSG_TCP_RECEIVE, request.id, "")).status, 0u);
    EXPECT_EQ(library->nextNotReadiness().code, MSG_TCP_CLOSED);
    close(upstream);

    // Closed and delivered: still answered while the library walks that batch...
    expectSelfAsOwner(askOwner(*library, 6, request.id), child);
    // ...and forgotten once it reads again.
    EXPECT_EQ(library->next(100).code, 0xffffffffu);
    EXPECT_EQ(askOwner(*library, 6, request.id).status, 1168u);
}

TEST_F(OwnerQuery, AUdpClientsOwnerIsAnsweredAfterItExited) {
    Upstream ignored;  // a TCP socket: the datagrams only need somewhere to go
    startDriver({{true, ignored.port()}});
    auto library = openLibrary();
    int release = -1;
    pid_t child = client(listenAddress(0), true, release);
    ASSERT_GT(child, 0);
    Event created = library->next();
    ASSERT_EQ(created.code, MSG_UDP_CREATED);
    close(release);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    expectSelfAsOwner(askOwner(*library, 17, created.id), child);
}

// The owner is known before the rules see a pair's connection: a rule naming the child's
// process name blocks it, and the test process's own connection still reaches the library.
TEST_F(OwnerQuery, ARuleByProcessNameBlocksAPairsLocalClient) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    zorvapi::_ZORV_RULE rule{};
    rule.action = zorvapi::ZORV_BLOCK;
    ASSERT_TRUE(zorvapi::zorv_ruleMatchName(&rule, "owner-child"));
    ASSERT_EQ(library->write(message(MSG_ADD_RULE_0, 0, std::string(reinterpret_cast<char*>(&rule), sizeof rule))).status,
              0u);
    int release = -1;
    pid_t child = client(listenAddress(0), false, release);
    ASSERT_GT(child, 0);
    int mine = connectTcp(listenAddress(0));
    ASSERT_GE(mine, 0);
    Event request = library->next();
    EXPECT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    zorvapi::_ZORV_TCP_CONNECTION record;
    std::memcpy(&record, request.payload.data(), sizeof record);
    EXPECT_EQ(record.processId, uint32_t(getpid()));
    EXPECT_EQ(library->next(200).code, 0xffffffffu);  // nothing of the child's
    close(release);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    close(mine);
}

TEST_F(OwnerQuery, MalformedQueriesAreRefused) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    struct Case {
        const char* what;
        uint32_t outSize;
        std::string input;
        uint32_t status;
    };
    const Case cases[] = {
        {"an id nobody has", 16 + RECORD, message(6, 12345, ""), 1168},
        {"a kind that is neither TCP nor UDP", 16 + RECORD, message(7, 1, ""), 87},
        {"an input shorter than a header", 16 + RECORD, std::string(8, '\0'), 87},
        {"no room for the record", 16 + RECORD - 1, message(6, 1, ""), 122},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = askOwner(*library, 0, 0, c.outSize, c.input);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.empty());
    }
}

}  // namespace
