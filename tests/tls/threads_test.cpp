// The crypto threads: decrypted connections' plaintext reaches the filter from the component's
// own threads, each connection on one of them and in order, one callback at a time; posts from
// the filter's own thread keep their order; and the library's end, with connections in flight
// or with the driver frozen, returns and leaves no callback behind.
#include <deque>
#include <future>

#include "tls_fixture.h"

namespace {

using namespace tlstest;

// Passes plaintext on: what the client sends from within the callback, what the server sends
// from a thread of its own (in the order it came). Records on which thread each callback ran,
// whether two ever ran at once, and whether any came after the connection's close or after
// zorv_free returned.
class WatchingFilter : public PassThroughFilter {
public:
    zorvtls::ZorvTls* tls = nullptr;
    std::atomic<bool> freed{false};
    std::atomic<int> overlaps{0}, late{0}, afterClose{0}, closed{0};

    WatchingFilter() : poster_([this] { postLoop(); }) {}
    ~WatchingFilter() override { stopPosting(); }
    // Before the component goes: its own thread posts through it.
    void stopPosting() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (poster_.joinable()) poster_.join();
    }

    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION*) override {
        Inside inside(*this, id);
        std::lock_guard<std::mutex> lock(mutex_);
        reader_ = std::this_thread::get_id();
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        Inside inside(*this, id, true);
        std::string data(buf, size_t(len));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ += data;
        }
        // Released from within the callback, before its bytes are posted on.
        if (data.find("release") != std::string::npos) tls->tcpDisableFiltering(id);
        tls->tcpPostSend(id, buf, len);
    }
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        Inside inside(*this, id, true);
        std::unique_lock<std::mutex> lock(mutex_);
        // A filter that takes its time: its crypto thread waits here while the gate is shut.
        wake_.wait(lock, [&] { return open_ || stop_; });
        posts_.emplace_back(id, std::string(buf, size_t(len)));
        wake_.notify_all();
    }
    void gate(bool open) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        wake_.notify_all();
    }
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION*) override {
        Inside inside(*this, id);
        std::lock_guard<std::mutex> lock(mutex_);
        closedIds_.insert(id);
        ++closed;
    }

    // The threads each connection's plaintext came from, and the reader thread.
    std::map<unsigned long long, std::set<std::thread::id>> plaintextThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::thread::id reader() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reader_;
    }

private:
    struct Inside {
        Inside(WatchingFilter& f, unsigned long long id, bool plaintext = false) : f_(f) {
            if (++f_.active_ > 1) ++f_.overlaps;
            if (f_.freed) ++f_.late;
            std::lock_guard<std::mutex> lock(f_.mutex_);
            if (f_.closedIds_.count(id)) ++f_.afterClose;
            if (plaintext) f_.threads_[id].insert(std::this_thread::get_id());
        }
        ~Inside() { --f_.active_; }
        WatchingFilter& f_;
    };
    void postLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !posts_.empty(); });
            if (posts_.empty()) return;
            auto post = std::move(posts_.front());
            posts_.pop_front();
            lock.unlock();
            tls->tcpPostReceive(post.first, post.second.data(), int(post.second.size()));
            lock.lock();
        }
    }

    std::atomic<int> active_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool open_ = true;
    std::deque<std::pair<unsigned long long, std::string>> posts_;
    std::string sent_;
    std::set<unsigned long long> closedIds_;
    std::map<unsigned long long, std::set<std::thread::id>> threads_;
    std::thread::id reader_;
    std::thread poster_;
};

// zorvnet with one pair to `upstream` and the component over a WatchingFilter.
struct Running {
    Running(uint16_t upstream, size_t threads) : installation(tcpPair(0, upstream)) {
        zorvtls::Options options;
        options.caFolder = folder / "ca";
        options.upstreamCaFile = Certificates::get().ca();
        options.cryptoThreads = threads;
        tls = zorvtls::ZorvTls::create(&filter, options, &error);
        if (!tls) return;
        filter.tls = tls.get();
        if (zorvapi::zorv_init("zorvnet", tls.get()) == ZORV_STATUS_OK) port = installation.listenPort();
    }
    ~Running() {
        zorvapi::zorv_free();
        filter.stopPosting();
    }
    ClientOptions trusting() const {
        ClientOptions o;
        o.trust = folder / "ca/ca.pem";
        return o;
    }

    WatchingFilter filter;
    TempFolder folder;
    std::unique_ptr<zorvtls::ZorvTls> tls;
    std::string error;
    uint16_t port = 0;
    Installation installation;
};

class CryptoThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Certificates::get().ok()) << "the openssl command made no certificates"; }
};

TEST_F(CryptoThreads, ConnectionsRunOnTheirOwnThreadsInOrderAndCallbacksNeverOverlap) {
    TlsServer server("good", TlsServer::echo);
    Running s(server.port(), 3);
    ASSERT_NE(s.port, 0) << s.error;
    const int connections = 6;
    std::vector<std::future<bool>> exchanges;
    for (int i = 0; i < connections; ++i)
        exchanges.push_back(std::async(std::launch::async, [&, i] {
            TlsClient client(s.port, s.trusting());
            if (!client.connected()) return false;
            const std::string data = pattern(1u << 20, uint32_t(i + 1));
            return sha256(exchangeTls(client.ssl(), client.fd(), data, data.size())) == sha256(data);
        }));
    for (int i = 0; i < connections; ++i) EXPECT_TRUE(exchanges[size_t(i)].get()) << "connection " << i;
    ASSERT_TRUE(eventually([&] { return s.filter.closed == connections; }));

    std::set<std::thread::id> crypto;
    for (const auto& entry : s.filter.plaintextThreads()) {
        EXPECT_EQ(entry.second.size(), 1u) << "connection " << entry.first << " moved between threads";
        crypto.insert(entry.second.begin(), entry.second.end());
    }
    EXPECT_EQ(crypto.size(), 3u) << "the connections are spread over the three threads";
    EXPECT_EQ(crypto.count(s.filter.reader()), 0u) << "plaintext is not the reader thread's work";
    EXPECT_EQ(s.filter.overlaps.load(), 0) << "two callbacks of the filter ran at once";
    EXPECT_EQ(s.filter.afterClose.load(), 0) << "a callback came after the connection's close";
}

// A decrypted connection released from its callback goes on being relayed in order, without
// callbacks: what follows the release is not the filter's, and both ends still end cleanly.
TEST_F(CryptoThreads, AReleaseFromTheCallbackRelaysWhatFollowsInOrderWithoutCallbacks) {
    TlsServer server("good", TlsServer::echo);
    Running s(server.port(), 2);
    ASSERT_NE(s.port, 0) << s.error;
    TlsClient client(s.port, s.trusting());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(writeAll(client.ssl(), "release"));
    EXPECT_EQ(readAll(client.ssl(), 7), "release");
    const std::string after = pattern(2u << 20, 4);
    EXPECT_EQ(sha256(exchangeTls(client.ssl(), client.fd(), after, after.size())), sha256(after));
    client.shutdown();
    bool clean = false;
    EXPECT_EQ(readAll(client.ssl(), SIZE_MAX, &clean), "");
    EXPECT_TRUE(clean) << "the server's close_notify reaches the client";
    EXPECT_EQ(s.filter.sent(), "release") << "bytes after the release reached the filter";
    EXPECT_TRUE(eventually([&] { return s.filter.closed == 1; }));
}

// Connections streaming in both directions when the library is freed: zorv_free returns, no
// callback comes after it, the clients see their connections end, and the component goes.
TEST_F(CryptoThreads, FreedWithConnectionsInFlightLeavesNoCallbackBehind) {
    TlsServer server("good", TlsServer::echo);
    auto s = std::make_unique<Running>(server.port(), 2);
    ASSERT_NE(s->port, 0) << s->error;
    std::atomic<bool> stop{false};
    std::atomic<int> flowing{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            TlsClient client(s->port, s->trusting());
            if (!client.connected()) return;
            const std::string chunk = pattern(64u << 10, 5);
            bool counted = false;
            while (!stop) {
                if (exchangeTls(client.ssl(), client.fd(), chunk, chunk.size()).size() != chunk.size()) break;
                if (!counted) counted = ++flowing > 0;
            }
        });
    EXPECT_TRUE(eventually([&] { return flowing == 4; }));
    zorvapi::zorv_free();
    s->filter.freed = true;
    s->filter.stopPosting();
    s->tls.reset();
    stop = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(s->filter.late.load(), 0) << "a callback came after zorv_free returned";
    EXPECT_EQ(s->filter.overlaps.load(), 0);
}

// A filter whose callback holds its crypto thread: what the server sends meanwhile is not piled
// up in the component (the connection is suspended once the reader's bytes wait beyond their
// bound, so the server's writes stop), and once the filter goes on every byte arrives in order.
TEST_F(CryptoThreads, AFilterThatTakesItsTimeHoldsTheServerBackNotTheMemory) {
    const size_t size = 64u << 20;
    std::atomic<size_t> written{0};
    TlsServer server("good", [&](SSL* ssl) {
        const std::string data = pattern(size, 11);
        for (size_t at = 0; at < size;) {
            int n = SSL_write(ssl, data.data() + at, int(std::min<size_t>(size - at, 65536)));
            if (n <= 0) return;
            at += size_t(n);
            written = at;
        }
    });
    Running s(server.port(), 2);
    ASSERT_NE(s.port, 0) << s.error;
    s.filter.gate(false);
    TlsClient client(s.port, s.trusting());
    ASSERT_TRUE(client.connected());
    // The server's writes come to a stop well short of the whole, with the filter still waiting.
    size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        size_t now = written.load();
        bool still = now > 0 && now == seen;
        seen = now;
        if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still;
    }));
    EXPECT_LT(written.load(), size / 2) << "the server's bytes piled up behind the waiting filter";
    s.filter.gate(true);
    std::string got = readAll(client.ssl(), size);
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(sha256(got), sha256(pattern(size, 11)));
}

// The driver stops taking anything (SIGSTOP) while the crypto threads post into it: the
// library's end and the component's still return.
TEST_F(CryptoThreads, AFrozenDriverHoldsNeitherFreeNorTheComponentsEnd) {
    TlsServer server("good", TlsServer::echo);
    auto s = std::make_unique<Running>(server.port(), 2);
    ASSERT_NE(s->port, 0) << s->error;
    pid_t driver = s->installation.driverPid();
    ASSERT_GT(driver, 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> echoed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            TlsClient client(s->port, s->trusting());
            if (!client.connected()) return;
            const std::string chunk = pattern(256u << 10, 9);
            while (!stop) {
                size_t n = exchangeTls(client.ssl(), client.fd(), chunk, chunk.size()).size();
                if (n == 0) break;
                echoed += n;
            }
        });
    ASSERT_TRUE(eventually([&] { return echoed > (4u << 20); }));
    ASSERT_EQ(kill(driver, SIGSTOP), 0);
    auto ending = std::async(std::launch::async, [&] {
        zorvapi::zorv_free();
        s->filter.stopPosting();
        s->tls.reset();
    });
    bool ended = ending.wait_for(std::chrono::milliseconds(LIMIT_MS)) == std::future_status::ready;
    kill(driver, SIGCONT);
    EXPECT_TRUE(ended) << "zorv_free or the component's end waited for the frozen driver";
    ending.wait();
    stop = true;
    for (std::thread& t : clients) t.join();
}

}  // namespace
