// Who owns an intercepted connection: the uid, name and executable zorvnet captured when it
// intercepted it reach the filter through the owner query, also once the program has exited.
#include "transparent_fixture.h"

#include <condition_variable>
#include <tuple>

#include "zorvapi_owner.h"

namespace transparent_net {
namespace {

// A program in the host namespace that renames itself, says what it runs, sends over TCP or UDP to the remote,
// and exits when its standard input closes.
std::string clientScript(bool udp) {
    const std::string send = udp ? "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.sendto(b'hi', ('" + std::string(REMOTE4) + "', 5300))\n"
                                 : "s = socket.create_connection(('" + std::string(REMOTE4) + "', 8080))\n"
                                   "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n";
    return "import ctypes, os, socket, sys\n"
           "ctypes.CDLL(None).prctl(15, b'owner-probe', 0, 0, 0)\n"
           "print(os.readlink('/proc/self/exe'), flush=True)\n" + send +
           "sys.stdin.read()\n";
}

// Holds the reader in the connect request (TCP) or the endpoint's report (UDP) until the test
// has seen the client exit, then asks who owned it.
class OwnerFilter : public PassThroughFilter {
public:
    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) override {
        holdThenAsk(id, false);
        PassThroughFilter::onTcpConnectRequest(id, request);
    }
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override {
        ask(id, false);
        PassThroughFilter::onTcpConnected(id, connection);
    }
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override {
        holdThenAsk(id, true);
        PassThroughFilter::onUdpCreated(id, endpoint);
    }

    bool awaitReached() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(LIMIT_MS), [&] { return reached_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::pair<_ZORV_STATUS, zorvapi::_ZORV_OWNER>> answers() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(LIMIT_MS), [&] { return answers_.size() >= wanted_; });
        return answers_;
    }
    void expect(size_t answers) { wanted_ = answers; }

private:
    void holdThenAsk(unsigned long long id, bool udp) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(LIMIT_MS), [&] { return open_; });
        }
        ask(id, udp);
    }
    void ask(unsigned long long id, bool udp) {
        zorvapi::_ZORV_OWNER owner{};
        _ZORV_STATUS status = zorvapi::zorv_queryOwner(id, udp, &owner);
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.emplace_back(status, owner);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, open_ = false;
    size_t wanted_ = 1;
    std::vector<std::pair<_ZORV_STATUS, zorvapi::_ZORV_OWNER>> answers_;
};

// UDP or TCP, with one relaying thread or four (whose transparent sockets are a group).
class TransparentOwner : public TransparentNet, public ::testing::WithParamInterface<std::tuple<bool, uint32_t>> {};

TEST_P(TransparentOwner, TheOwnersUidNameAndExecutableReachTheFilterAfterItExited) {
    const bool udp = std::get<0>(GetParam());
    relayThreads_ = std::get<1>(GetParam());
    HttpServer server(remote_, 8080, "owned");
    startZorvnet();
    OwnerFilter filter;
    filter.expect(udp ? 1 : 2);  // TCP: in the connect request and once connected
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    int input = -1, output = -1;
    pid_t client = host_.spawn({"python3", "-c", clientScript(udp)}, &output, &input);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(filter.awaitReached());  // its owner was looked up: the library was told
    close(input);
    EXPECT_EQ(Netns::reap(client), 0);  // gone before the filter asks
    std::string exe = Netns::drain(output);
    ASSERT_FALSE(exe.empty());
    exe.pop_back();  // its line break
    filter.open();

    auto answers = filter.answers();
    ASSERT_EQ(answers.size(), udp ? 1u : 2u);
    for (const auto& [status, owner] : answers) {
        EXPECT_EQ(status, ZORV_STATUS_OK);
        EXPECT_EQ(owner.uid, getuid());
        EXPECT_EQ(owner.processId, uint32_t(client));
        EXPECT_STREQ(owner.name, "owner-probe");
        EXPECT_EQ(std::string(owner.exe), exe);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransparentOwner, ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 4u)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, uint32_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "Udp" : "Tcp") +
                                    (std::get<1>(info.param) == 1 ? "OneRelay" : "FourRelays");
                         });

}  // namespace
}  // namespace transparent_net
