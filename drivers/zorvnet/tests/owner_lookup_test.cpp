// The owner lookups off the relaying thread: what the lookups' two threads answer and in which
// order, and, end to end in transparent mode, that a connection held for its owner holds up
// no other one, goes on without an owner once its hold runs out, and that a stop with a lookup
// in flight ends cleanly.
#include "transparent_fixture.h"

#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include "owner_lookup.h"

namespace {

using namespace transparent_net;
using zorvnet::LookupBudget;
using zorvnet::OwnerAnswer;
using zorvnet::OwnerLookups;
using zorvnet::OwnerQuestion;
using zorvnet::SocketOwner;

uint64_t inodeOf(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

// What the tests hold back: the thorough lookup of a socket in the held set waits until the
// test lets it go, or until the lookups are cancelled, and then answers HELD_OWNER. A held
// socket is never decided by the quick lookup. Everything else is the base's.
class HeldOwners : public zorvnet::OwnerSource {
public:
    static constexpr pid_t HELD_OWNER = 4242;
    using OwnerSource::OwnerSource;

    void hold(uint64_t inode) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(inode);
    }
    void letGo(uint64_t inode) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(inode);
        changed_.notify_all();
    }
    // True once the thorough lookup of `inode` waits (within the bound).
    bool awaitWaiting(uint64_t inode) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(LIMIT_MS), [&] { return waiting_.count(inode) > 0; });
    }
    bool cancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }
    std::vector<uint64_t> thoroughOrder() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thoroughOrder_;
    }

    bool quickOwner(const SocketOwner& socket, const LookupBudget& budget, pid_t& pid) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_.count(socket.inode)) return false;
        }
        return quickFrom(socket, budget, pid);
    }
    pid_t thoroughOwner(const SocketOwner& socket, const LookupBudget& budget) override {
        std::unique_lock<std::mutex> lock(mutex_);
        thoroughOrder_.push_back(socket.inode);
        if (!held_.count(socket.inode)) {
            lock.unlock();
            return thoroughFrom(socket, budget);
        }
        waiting_.insert(socket.inode);
        changed_.notify_all();
        changed_.wait(lock, [&] { return cancelled_ || !held_.count(socket.inode); });
        waiting_.erase(socket.inode);
        return HELD_OWNER;
    }
    void cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

protected:
    virtual bool quickFrom(const SocketOwner& socket, const LookupBudget& budget, pid_t& pid) {
        return OwnerSource::quickOwner(socket, budget, pid);
    }
    virtual pid_t thoroughFrom(const SocketOwner& socket, const LookupBudget& budget) {
        return OwnerSource::thoroughOwner(socket, budget);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint64_t> held_, waiting_;
    std::vector<uint64_t> thoroughOrder_;
    bool cancelled_ = false;
};

// No kernel and no /proc: a question's socket has the question's id as its inode and the
// port of its local address as its user; an even inode is decided by the quick lookup
// (owner: ten times the inode), an odd one is left to the thorough lookup (the same owner).
// A question refused with an error gets that error from the diagnostics, and no socket.
class ScriptedOwners : public HeldOwners {
public:
    SocketOwner socketOf(const OwnerQuestion& question) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(question.id);
        auto refused = refused_.find(question.id);
        if (refused != refused_.end()) return SocketOwner{0, 0, refused->second};
        return SocketOwner{question.id, question.local.port()};
    }
    void refuse(uint64_t id, int error) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_[id] = error;
    }
    std::vector<uint64_t> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

protected:
    bool quickFrom(const SocketOwner& socket, const LookupBudget&, pid_t& pid) override {
        pid = pid_t(socket.inode * 10);
        return socket.inode % 2 == 0;
    }
    pid_t thoroughFrom(const SocketOwner& socket, const LookupBudget&) override { return pid_t(socket.inode * 10); }

private:
    std::mutex mutex_;
    std::vector<uint64_t> asked_;
    std::map<uint64_t, int> refused_;
};

// The lookups with a scripted source, and the answers as they come.
class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(lookups_.start(error)) << error;
    }
    void ask(uint64_t id, uint16_t user, uint64_t deadlineMs = 0) {
        OwnerQuestion question;
        question.id = id;
        question.local = loopback(user);
        question.deadlineMs = deadlineMs ? deadlineMs : clock_.nowMs() + OwnerLookups::HOLD_MS;
        lookups_.ask(question);
    }
    // The next `count` answers, in the order they came (fewer when they did not come in time).
    std::vector<std::pair<uint64_t, uint32_t>> answers(size_t count) {
        std::vector<std::pair<uint64_t, uint32_t>> got;
        std::unique_lock<std::mutex> lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
        while (got.size() < count) {
            OwnerAnswer answer;
            if (lookups_.take(answer)) {
                got.emplace_back(answer.id, answer.owner->processId);
                continue;
            }
            if (answered_.wait_until(lock, deadline) == std::cv_status::timeout && !lookups_.answered()) break;
        }
        return got;
    }

    std::vector<std::string> told() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

    TestClock clock_;
    ScriptedOwners source_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<std::string> told_;  // the failures' reports
    zorvnet::LookupFailures failures_{[this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        told_.push_back(line);
    }};
    OwnerLookups lookups_{clock_,
                          [this] {
                              { std::lock_guard<std::mutex> lock(mutex_); }  // no wake-up lost between take() and the wait
                              answered_.notify_all();
                          },
                          &source_, &failures_};
};

TEST_F(Lookups, AQuickAnswerDoesNotWaitForAThoroughLookupAndStopCancelsOneInFlight) {
    source_.hold(1);
    ask(1, 7);
    ASSERT_TRUE(source_.awaitWaiting(1));
    ask(2, 7);
    ask(4, 8);
    auto got = answers(2);
    std::sort(got.begin(), got.end());  // two users: in turns, whichever first
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint32_t>>{{2, 20}, {4, 40}}));
    lookups_.stop();  // returns although the lookup of 1 still waits: it is cancelled
    EXPECT_TRUE(source_.cancelled());
    OwnerAnswer late;
    EXPECT_FALSE(lookups_.take(late));
}

TEST_F(Lookups, UsersTakeTurnsAndAQuestionPastItsDeadlineIsNotLookedUp) {
    source_.hold(901);
    ask(901, 9);
    ASSERT_TRUE(source_.awaitWaiting(901));
    // While the thorough thread waits, user 9 asks twice more and user 5 once.
    ask(903, 9);
    ask(905, 9);
    ask(501, 5);
    // A quick one of user 5's, behind 501 in that user's turns: once it is answered, 501 and
    // 903 have been handed to the thorough thread, which is then let go.
    ask(6, 5);
    ASSERT_EQ(answers(1), (std::vector<std::pair<uint64_t, uint32_t>>{{6, 60}}));
    source_.letGo(901);
    auto got = answers(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<uint64_t, uint32_t>{901, uint32_t(HeldOwners::HELD_OWNER)}));
    // User 5's lookup came after two of user 9's, but goes first: users take turns.
    EXPECT_EQ(source_.thoroughOrder(), (std::vector<uint64_t>{901, 501, 903, 905}));

    ask(8, 5, clock_.nowMs());  // its deadline has come: answered without a look
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint64_t, uint32_t>>{{8, 0}}));
    auto asked = source_.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 8u), 0);
}

// A socket lookup the kernel refused is not taken for "no such socket": it is answered with no
// owner and told, once for a run of failures alike, again after a lookup that worked.
TEST_F(Lookups, ARefusedSocketLookupIsAnsweredWithNoOwnerAndToldOncePerRun) {
    for (uint64_t id : {11, 13, 15}) source_.refuse(id, EINVAL);
    for (uint64_t id : {11, 13, 2, 15}) ask(id, 7);  // looked up in this order, on one thread
    auto got = answers(4);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint32_t>>{{2, 20}, {11, 0}, {13, 0}, {15, 0}}));
    auto lines = told();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(strerror(EINVAL)), std::string::npos) << line;
        EXPECT_NE(line.find("process 0"), std::string::npos) << line;
    }
}

// A TCP echo server on a kernel-chosen port of a namespace.
class EchoServer {
public:
    explicit EchoServer(Netns& ns) {
        listener_ = ns.socketIn(AF_INET, SOCK_STREAM);
        Address any;
        zorvnet::parseAddress("0.0.0.0:0", any);
        EXPECT_EQ(bind(listener_, any.get(), any.length), 0) << strerror(errno);
        EXPECT_EQ(listen(listener_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : polled_) close(p.fd);
    }
    uint16_t port() const { return portOf(listener_); }

private:
    void serve() {
        polled_.push_back(pollfd{listener_, POLLIN, 0});
        char buffer[65536];
        while (!stop_) {
            if (poll(polled_.data(), polled_.size(), 50) <= 0) continue;
            for (size_t i = polled_.size(); i-- > 0;) {
                if (!polled_[i].revents) continue;
                if (i == 0) {
                    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) polled_.push_back(pollfd{c, POLLIN, 0});
                    continue;
                }
                ssize_t n = recv(polled_[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || send(polled_[i].fd, buffer, size_t(n), MSG_NOSIGNAL) != n) {
                    close(polled_[i].fd);
                    polled_.erase(polled_.begin() + long(i));
                }
            }
        }
    }
    int listener_ = -1;
    std::vector<pollfd> polled_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// zorvnet --transparent in-process, on a thread moved into the host namespace, with the test's
// clock and held owner lookups.
class HeldLookupsNet : public TransparentNet {
protected:
    void TearDown() override {
        stopDriver();
        TransparentNet::TearDown();
    }
    void startDriver() {
        zorvnet::Config config;
        config.deviceName = "Ctrlzt";
        config.transparent.enabled = true;
        driver_ = std::make_unique<zorvnet::Driver>(config, root_ + "/devices/Ctrlzt", &clock_, &owners_);
        std::promise<std::string> started;
        runner_ = std::thread([&] {
            std::string error;
            if (!host_.enter())
                error = "setns failed";
            else if (driver_->start(error))
                error.clear();
            bool ok = error.empty();
            started.set_value(ok ? "" : error);
            if (ok) driver_->run();
        });
        ASSERT_EQ(started.get_future().get(), "");
    }
    void stopDriver() {
        if (!driver_) return;
        driver_->stop();
        runner_.join();
        driver_.reset();
    }
    // A client socket of the test's in the host namespace, connected to the echo server
    // (the connect completes with zorvnet's listener, whatever then happens to the connection).
    int connectTo(const EchoServer& echo, uint64_t* inode = nullptr, bool held = false) {
        int fd = host_.socketIn(AF_INET, SOCK_STREAM);
        if (inode) *inode = inodeOf(fd);
        if (held) owners_.hold(inodeOf(fd));
        Address to;
        EXPECT_TRUE(zorvnet::parseAddress(std::string(REMOTE4) + ":" + std::to_string(echo.port()), to));
        EXPECT_EQ(connect(fd, to.get(), to.length), 0) << strerror(errno);
        return fd;
    }
    static bool echoes(int fd, const std::string& text) {
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()) && readBytes(fd, text.size()) == text;
    }
    // The connect requests the library was asked about for the client socket `fd`: their owners.
    template <typename Filter>
    static std::vector<uint32_t> ownersAskedFor(Filter& filter, int fd) {
        Address local;
        local.length = sizeof local.storage;
        getsockname(fd, local.get(), &local.length);
        std::vector<uint32_t> owners;
        for (const auto& request : filter.copy(filter.requests))
            if (slotText(request.localAddress) == zorvnet::formatAddress(local)) owners.push_back(uint32_t(request.processId));  // a packed field: copied
        return owners;
    }

    TestClock clock_;
    HeldOwners owners_{[this] { return clock_.nowMs(); }};
    std::unique_ptr<zorvnet::Driver> driver_;
    std::thread runner_;
};

TEST_F(HeldLookupsNet, AConnectionHeldForItsOwnerHoldsUpNoOtherAndGoesOnOnceKnownOrGivenUp) {
    EchoServer echo(remote_);
    startDriver();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    int before = connectTo(echo);
    ASSERT_TRUE(echoes(before, "before"));
    uint64_t heldInode = 0;
    int held = connectTo(echo, &heldInode, true);
    ASSERT_EQ(send(held, "held", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(owners_.awaitWaiting(heldInode));
    // While its owner lookup is blocked: an established connection relays, and a new one is
    // admitted, relayed and named after its owner (the test process).
    EXPECT_TRUE(echoes(before, "while the other is held"));
    int other = connectTo(echo);
    EXPECT_TRUE(echoes(other, "a new one meanwhile"));
    EXPECT_EQ(ownersAskedFor(filter, other), (std::vector<uint32_t>{uint32_t(getpid())}));
    EXPECT_TRUE(ownersAskedFor(filter, held).empty()) << "the library was asked before the owner was known";

    owners_.letGo(heldInode);
    EXPECT_EQ(readBytes(held, 4), "held");  // what it sent while held, in order
    EXPECT_TRUE(echoes(held, " and after"));
    EXPECT_EQ(ownersAskedFor(filter, held), (std::vector<uint32_t>{uint32_t(HeldOwners::HELD_OWNER)}));

    // A lookup that does not answer within the hold: the connection goes on without an owner.
    uint64_t lateInode = 0;
    int late = connectTo(echo, &lateInode, true);
    ASSERT_EQ(send(late, "late", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(owners_.awaitWaiting(lateInode));
    clock_.advance(OwnerLookups::HOLD_MS);
    driver_->wake();
    EXPECT_EQ(readBytes(late, 4), "late");
    EXPECT_EQ(ownersAskedFor(filter, late), (std::vector<uint32_t>{0u}));
    owners_.letGo(lateInode);  // its answer comes too late and changes nothing
    EXPECT_TRUE(echoes(late, " still"));
    EXPECT_EQ(ownersAskedFor(filter, late), (std::vector<uint32_t>{0u}));
    for (int fd : {before, held, other, late}) close(fd);
}

// A stop while a lookup waits: the lookup is cancelled, every thread ends, and the held
// client's connection is reset.
TEST_F(HeldLookupsNet, AStopWithALookupInFlightEndsCleanly) {
    EchoServer echo(remote_);
    startDriver();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    uint64_t inode = 0;
    int held = connectTo(echo, &inode, true);
    ASSERT_TRUE(owners_.awaitWaiting(inode));
    stopDriver();
    EXPECT_TRUE(owners_.cancelled());
    EXPECT_TRUE(streamEnds(held));
    close(held);
}

// A UDP flow held for its owner keeps the datagrams it sent meanwhile and hands them on, in
// order, once the owner is known.
TEST_F(HeldLookupsNet, AUdpFlowHeldForItsOwnerKeepsItsDatagramsInOrder) {
    int server = remote_.socketIn(AF_INET, SOCK_DGRAM);
    Address any;
    zorvnet::parseAddress("0.0.0.0:0", any);
    ASSERT_EQ(bind(server, any.get(), any.length), 0);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[2048];
        while (!stop) {
            if (!waitReadable(server, 50)) continue;
            Address from;
            from.length = sizeof from.storage;
            ssize_t n = recvfrom(server, buffer, sizeof buffer, 0, from.get(), &from.length);
            if (n > 0) sendto(server, buffer, size_t(n), 0, from.get(), from.length);
        }
    });
    startDriver();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    int client = host_.socketIn(AF_INET, SOCK_DGRAM);
    owners_.hold(inodeOf(client));
    Address to;
    ASSERT_TRUE(zorvnet::parseAddress(std::string(REMOTE4) + ":" + std::to_string(portOf(server)), to));
    for (const char* datagram : {"one", "two", "three"})
        ASSERT_EQ(sendto(client, datagram, strlen(datagram), 0, to.get(), to.length), ssize_t(strlen(datagram)));
    ASSERT_TRUE(owners_.awaitWaiting(inodeOf(client)));
    EXPECT_TRUE(filter.copy(filter.endpoints).empty());
    owners_.letGo(inodeOf(client));
    std::vector<std::string> replies;
    char buffer[64];
    while (replies.size() < 3 && waitReadable(client, LIMIT_MS)) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        replies.emplace_back(buffer, size_t(n));
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"one", "two", "three"}));
    auto endpoints = filter.copy(filter.endpoints);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(unsigned(endpoints[0].processId), unsigned(HeldOwners::HELD_OWNER));
    stop = true;
    echo.join();
    close(server);
    close(client);
}

}  // namespace
