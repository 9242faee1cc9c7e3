// The interception component: per connection, a ClientHello sniffer, a TLS client toward the
// server and a TLS server toward the client, both over memory BIOs, fed by the library's
// events and drained into the library's posting functions.
//
// The reader thread reads the ClientHello and decides; from then on a decrypted connection
// belongs to one crypto thread of the component's own (pinned, so each stream stays in order):
// the reader and the application only hand it tasks (bytes, ends, readiness, posts) through
// the connection's inbox, and that thread does the handshakes, decrypts, encrypts, posts to
// the library and makes the connection's callbacks. Every callback of the application's, on
// whichever thread, runs under one lock, so that the application sees them one at a time.
#include <zorvtls.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tls/authority.h"
#include "tls/clienthello.h"
#include "tls/remembered.h"

namespace zorvtls {

using namespace zorvapi;

namespace {

// Bytes held for the library (ciphertext in the outboxes, plaintext for a leg whose handshake
// is not done yet), and the driver's bytes waiting for the crypto thread, beyond which the
// connection is suspended, and at which it resumes. The driver delivers in bursts: after each
// resume it passes on what the server's socket gathered meanwhile, faster than the crypto
// thread takes it. At 64 KiB a burst suspended the connection every few records, and one
// connection carried about a tenth less than at this limit (no more again at 1 MiB).
constexpr size_t HOLD_LIMIT = 262144;
constexpr size_t RESUME_LIMIT = 16384;
// The same while our handshake with the client runs: a suspended connection would also stop
// the client's last handshake message, so the hold waits for it (one round trip on the
// client's side) unless a server that speaks first sends more than this meanwhile.
constexpr size_t HANDSHAKE_HOLD_LIMIT = 1u << 20;
// Ciphertext given to the library at a time: two records' worth. Above its queue limit (16 KiB),
// so the library suspends the connection until the chunk is out, once per chunk; a chunk within
// the limit (one record) halved what one connection carried, waiting a round trip per record.
constexpr size_t OUTBOX_CHUNK = 32768;
// Client bytes after its ClientHello while the server's handshake runs (a client waits for
// the ServerHello, so only an early-data client sends any).
constexpr size_t MAX_EARLY_CLIENT_BYTES = 65536;
// Hosts and programs remembered at most; the longest ago added or refreshed go first.
constexpr size_t MAX_REMEMBERED = 65536;
// A fatal handshake_failure alert, as a record of its own before any key is agreed.
const char HANDSHAKE_FAILURE_ALERT[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
const char EMPTY[1] = {0};

thread_local bool onCryptoThread = false;

enum class Mode {
    Sniff,     // reading the client's first bytes
    Pass,      // not decrypted: events reach the application untouched
    Upstream,  // the handshake with the server runs; the ClientHello waits
    Client,    // the handshake with the client runs
    Open,      // both legs up
    Closed     // failed and closed; nothing more flows
};

bool isCertificateAlert(int alert) {
    // bad_certificate, unsupported_certificate, certificate_revoked, certificate_expired,
    // certificate_unknown, unknown_ca
    return alert == 42 || alert == 43 || alert == 44 || alert == 45 || alert == 46 || alert == 48;
}

std::string addressText(const unsigned char* slot, bool withPort) {
    unsigned short family = static_cast<unsigned short>(slot[0] | slot[1] << 8);
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = unsigned(slot[2]) << 8 | slot[3];
    if (family == 23) {
        inet_ntop(AF_INET6, slot + 8, text, sizeof text);
        return withPort ? "[" + std::string(text) + "]:" + std::to_string(port) : text;
    }
    inet_ntop(AF_INET, slot + 4, text, sizeof text);
    return withPort ? std::string(text) + ":" + std::to_string(port) : text;
}

bool isIpAddress(const std::string& text) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(text.c_str());
    ASN1_OCTET_STRING_free(address);
    ERR_clear_error();
    return address != nullptr;
}

std::string sslReason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "connection failed";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "TLS error";
}

}  // namespace

// Ciphertext for the library, one direction's. Filled by the crypto thread, refilled into the
// library's queue by whichever thread hears that it drained (mostly the reader).
struct Outbox {
    std::mutex mutex;
    std::string bytes;                  // bytes[head..] not given to the library yet
    size_t head = 0;
    bool end = false;                   // the end of the stream follows them
    bool ended = false;                 // the end was posted (or the library refused)
    bool idle = true;                   // the library's queue of this direction is empty
    _ZORV_STATUS status = ZORV_STATUS_OK;  // the library's refusal, once there was one
    std::atomic<size_t> waiting{0};     // bytes.size() - head, for the hold
};

// What the reader thread or the application hands a connection's crypto thread, in order.
struct Task {
    enum Kind : unsigned char {
        Start,       // the ClientHello is in: open the server's leg
        FromClient,  // ciphertext of the client's (end: the client's stream ended)
        FromServer,  // ciphertext of the server's
        ToServer,    // plaintext the application posted toward the server (end: its empty post)
        ToClient,    // plaintext the application posted toward the client
        CanSend,     // the library's queue toward the server is empty
        CanReceive,  // the library's queue toward the client is empty
        Release,     // relayed without callbacks from now on
        Closed       // the library closed the connection
    };
    Kind kind;
    bool end = false;
    std::string bytes;
};

// Why the connection is suspended: it is while any of these wants it.
struct Flow {
    std::mutex mutex;
    bool application = false;  // the application suspended it
    bool held = false;         // ciphertext and plaintext held beyond HOLD_LIMIT
    bool handover = false;     // the reader's bytes wait for the crypto thread beyond HOLD_LIMIT
    bool applied = false;      // what the library was last told
};

struct Worker;

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(unsigned long long id_) : id(id_) {}
    ~Connection() {
        SSL_free(up);
        SSL_free(down);
    }
    const unsigned long long id;
    // The state below: taken by the reader while it sniffs, by the crypto thread after.
    std::mutex mutex;
    Mode mode = Mode::Pass;
    unsigned int processId = 0;
    std::string client;           // the client's address, without its port
    unsigned char remote[ZORV_ADDRESS_SLOT] = {};
    std::string sniffed;          // client bytes not yet given to anyone
    size_t sniffNeeded = 0;       // the size `sniffed` must reach before it is read again
    hello::ClientHello hello;
    std::string name;             // the server's name: SNI, else the address
    bool nameIsIp = false;
    SSL* up = nullptr;            // toward the server, client role
    SSL* down = nullptr;          // toward the client, server role
    std::string alpn;             // what the server chose
    std::string toClient, toServer;  // plaintext posted before that leg was up
    bool toClientEnd = false, toServerEnd = false;
    bool rawPosted = false;       // the application posted bytes of its own (either way) while sniffing
    bool released = false;        // relayed without callbacks
    bool certificateSent = false;
    int alertReceived = -1;
    bool held = false;            // this thread's view of flow.held
    bool clientEnded = false, serverEnded = false;
    Outbox wireToClient, wireToServer;
    // While a client event is processed, what the tap is to see after the client's bytes.
    bool tapHeld = false;
    std::vector<std::string> heldTaps;
    // For the next delivery: key-log lines, then the taps (outbound?, bytes), in their order.
    std::vector<std::string> keyLines;
    std::vector<std::pair<bool, std::string>> taps;

    // The hand-over to the crypto thread (inMutex; `onWorker` also under `mutex` when set).
    std::mutex inMutex;
    bool onWorker = false;        // decrypted: every event goes through the inbox
    Worker* worker = nullptr;
    std::vector<Task> inbox;
    size_t inboxBytes = 0;        // ciphertext of the reader's in the inbox
    bool scheduled = false;       // in its worker's queue or being run
    _ZORV_STATUS postStatus = ZORV_STATUS_OK;  // what posts get once it failed or closed
    _ZORV_TCP_CONNECTION closedInfo{};

    Flow flow;
};

// What a step decided to hand the application, delivered once the connection's lock is gone.
struct Out {
    std::vector<std::string> keyLines;
    std::vector<std::pair<bool, std::string>> taps;
    std::vector<Event> events;
    std::string send, receive;        // toward the application's onTcpSend / onTcpReceive
    bool sendEnd = false, receiveEnd = false;
    bool canSend = false, canReceive = false;
    bool closed = false;
    _ZORV_TCP_CONNECTION closedInfo{};
};

// A crypto thread and the connections waiting for it, oldest first.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::shared_ptr<Connection>> ready;
    bool busy = false;
    bool stop = false;
    std::thread thread;
};

struct ZorvTls::Impl {
    ZORV_EventHandler* app = nullptr;
    Options options;
    std::unique_ptr<Authority> authority;
    SSL_CTX* towardServer = nullptr;
    SSL_CTX* towardClient = nullptr;

    mutable std::mutex tableMutex;
    std::unordered_map<unsigned long long, std::shared_ptr<Connection>> table;
    std::set<unsigned long long> udp;

    std::mutex rememberMutex;
    Remembered pinned{MAX_REMEMBERED};      // "pid|client address|name"
    Remembered unverified{MAX_REMEMBERED};  // "name@address"

    int keyLogFd = -1;

    // Held around every call into the application (its handler and the options' functions):
    // they come one at a time, whichever thread makes them. Never taken with a connection's
    // locks held; recursive for a callback that ends in another of ours on the same thread.
    std::recursive_mutex callbackMutex;
    // The library's session ended (onThreadEnd): no callback is made until the next one.
    bool sessionEnded = false;  // callbackMutex
    std::atomic<bool> discarding{false};  // the same, for the crypto threads' queues
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<size_t> nextWorker{0};

    ~Impl() {
        stopWorkers();
        table.clear();
        SSL_CTX_free(towardServer);
        SSL_CTX_free(towardClient);
        if (keyLogFd >= 0) close(keyLogFd);
    }

    unsigned long long now() const {
        if (options.clock) return options.clock();
        return static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    std::shared_ptr<Connection> find(unsigned long long id) const {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(id);
        return it == table.end() ? nullptr : it->second;
    }

    void remember(Remembered& table, const std::string& key) {
        std::lock_guard<std::mutex> lock(rememberMutex);
        unsigned long long t = now();
        table.add(key, t + options.pinnedMs, t);
    }
    bool remembered(Remembered& table, const std::string& key) {
        std::lock_guard<std::mutex> lock(rememberMutex);
        return table.has(key, now());
    }
    // A pin holds for one program: its process, and its address, which alone tells apart the
    // clients whose process is unknown (0, as on a forwarding pair).
    std::string pinKey(const Connection& c) const {
        return std::to_string(c.processId) + "|" + c.client + "|" + c.name;
    }
    std::string serverKey(const Connection& c) const { return c.name + "@" + addressText(c.remote, true); }

    // Called under callbackMutex, before the taps of the same step.
    void keyLog(const std::string& line) {
        if (options.keyLog) options.keyLog(line);
        if (keyLogFd < 0) return;
        std::string text = line + "\n";
        for (size_t at = 0; at < text.size();) {
            ssize_t n = ::write(keyLogFd, text.data() + at, text.size() - at);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) at += size_t(n);
        }
    }

    Event event(const Connection& c, Notice notice, std::string detail = std::string()) const {
        return Event{notice, c.id, c.hello.serverName, c.processId, std::move(detail)};
    }

    // ---- the two legs' output, into the library's queues (connection lock held)

    // Ciphertext goes to the library through an outbox per direction, at most OUTBOX_CHUNK
    // bytes at a time and the next only once the library's queue of that direction is empty
    // again (onTcpCanReceive, onTcpCanSend): a TLS record is larger than the library's
    // messages, and whole records posted as they come would keep its queue above its limit,
    // suspending and resuming the connection for every record. Beyond HOLD_LIMIT bytes waiting
    // here the connection is suspended until they drain.
    //
    // The tap sees a client's bytes before what they made the component answer, and the
    // secrets they made it derive before both: the client's records are processed first
    // (deriving, say, the key of its own next records), tapped after. Both are collected in
    // the connection and handed to the application with the step's callbacks.
    void queue(Connection& c, bool towardServerSide, const char* data, size_t size) {
        Outbox& box = towardServerSide ? c.wireToServer : c.wireToClient;
        if (!towardServerSide && options.clientWire) {
            if (c.tapHeld) c.heldTaps.emplace_back(data ? data : "", size);
            else c.taps.emplace_back(false, std::string(data ? data : "", size));
        }
        {
            std::lock_guard<std::mutex> lock(box.mutex);
            if (size == 0) box.end = true;
            else if (!box.end) box.bytes.append(data, size);
            pump(c.id, box, towardServerSide);
        }
        unhold(c);
        holdIfNeeded(c);
    }
    // Gives the library the next of the outbox while its queue is empty (box.mutex held).
    static void pump(unsigned long long id, Outbox& box, bool towardServerSide) {
        while (box.idle && !box.ended) {
            _ZORV_STATUS status;
            if (box.head < box.bytes.size()) {
                size_t n = std::min(box.bytes.size() - box.head, OUTBOX_CHUNK);
                const char* at = box.bytes.data() + box.head;
                status = towardServerSide ? zorv_tcpPostSend(id, at, int(n)) : zorv_tcpPostReceive(id, at, int(n));
                box.head += n;
                // Moved down only once what went is the larger part: little copying.
                if (box.head * 2 >= box.bytes.size()) {
                    box.bytes.erase(0, box.head);
                    box.head = 0;
                }
                box.idle = false;
            } else if (box.end) {
                status = towardServerSide ? zorv_tcpPostSend(id, nullptr, 0) : zorv_tcpPostReceive(id, nullptr, 0);
                box.ended = true;
            } else {
                break;
            }
            if (status != ZORV_STATUS_OK) {
                // Refused (the connection or the library is gone): nothing more will drain.
                box.status = status;
                box.bytes.clear();
                box.head = 0;
                box.ended = true;
            }
        }
        box.waiting = box.bytes.size() - box.head;
    }
    // The library's queue of one direction is empty (onTcpCanSend, onTcpCanReceive, on the
    // reader): the next of the outbox goes at once, without waiting for the crypto thread.
    static void refill(Connection& c, bool towardServerSide) {
        Outbox& box = towardServerSide ? c.wireToServer : c.wireToClient;
        std::lock_guard<std::mutex> lock(box.mutex);
        box.idle = true;
        pump(c.id, box, towardServerSide);
    }
    static _ZORV_STATUS refusal(Outbox& box) {
        std::lock_guard<std::mutex> lock(box.mutex);
        return box.status;
    }
    void fromClient(Connection& c, const char* data, size_t size) {
        if (options.clientWire) c.taps.emplace_back(true, std::string(data, size));
    }
    void holdTaps(Connection& c) { c.tapHeld = options.clientWire != nullptr; }
    void releaseTaps(Connection& c, const char* data, size_t size) {
        if (!c.tapHeld) return;
        c.tapHeld = false;
        fromClient(c, data, size);
        for (std::string& t : c.heldTaps) c.taps.emplace_back(false, std::move(t));
        c.heldTaps.clear();
    }

    _ZORV_STATUS flush(Connection& c, SSL* ssl, bool towardServerSide) {
        BIO* out = SSL_get_wbio(ssl);
        char* data = nullptr;
        long size = BIO_get_mem_data(out, &data);
        if (size > 0) {
            queue(c, towardServerSide, data, size_t(size));
            (void)BIO_reset(out);
            if (!towardServerSide && c.mode == Mode::Client) c.certificateSent = true;
        }
        return refusal(towardServerSide ? c.wireToServer : c.wireToClient);
    }

    _ZORV_STATUS write(Connection& c, SSL* ssl, bool towardServerSide, const char* data, size_t size) {
        for (size_t at = 0; at < size;) {
            int n = SSL_write(ssl, data + at, int(std::min<size_t>(size - at, 1 << 20)));
            if (n <= 0) {
                ERR_clear_error();
                flush(c, ssl, towardServerSide);
                return ZORV_STATUS_FAILED;
            }
            at += size_t(n);
        }
        return flush(c, ssl, towardServerSide);
    }

    // The end of one direction: close_notify, then the end of the TCP stream.
    _ZORV_STATUS end(Connection& c, SSL* ssl, bool towardServerSide) {
        if (ssl && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
            SSL_shutdown(ssl);
            ERR_clear_error();
            flush(c, ssl, towardServerSide);
        }
        queue(c, towardServerSide, nullptr, 0);
        return refusal(towardServerSide ? c.wireToServer : c.wireToClient);
    }

    // After a refill: true when the outbox had nothing more to give, so the application may
    // hear of the readiness.
    bool drained(Connection& c, bool towardServerSide) {
        Outbox& box = towardServerSide ? c.wireToServer : c.wireToClient;
        bool empty;
        {
            std::lock_guard<std::mutex> lock(box.mutex);
            empty = box.idle;
        }
        unhold(c);
        return empty;
    }

    bool upReady(const Connection& c) const { return c.mode == Mode::Client || c.mode == Mode::Open; }
    bool downReady(const Connection& c) const { return c.mode == Mode::Open; }

    static size_t waiting(const Connection& c) {
        return c.toClient.size() + c.toServer.size() + c.wireToClient.waiting + c.wireToServer.waiting;
    }
    void holdIfNeeded(Connection& c) {
        const size_t limit = c.mode == Mode::Client ? HANDSHAKE_HOLD_LIMIT : HOLD_LIMIT;
        if (!c.held && waiting(c) > limit) {
            c.held = true;
            setFlow(c, &Flow::held, true);
        }
    }
    void unhold(Connection& c) {
        if (c.held && waiting(c) <= RESUME_LIMIT) {
            c.held = false;
            setFlow(c, &Flow::held, false);
        }
    }
    // Suspends or resumes the connection as its reasons together say, telling the library
    // only of a change.
    static void setFlow(Connection& c, bool Flow::*reason, bool on) {
        Flow& f = c.flow;
        std::lock_guard<std::mutex> lock(f.mutex);
        f.*reason = on;
        bool want = f.application || f.held || f.handover;
        if (want == f.applied) return;
        f.applied = want;
        zorv_tcpSetConnectionState(c.id, want ? 1 : 0);
    }

    _ZORV_STATUS toServer(Connection& c, const char* data, size_t size) {
        if (!upReady(c)) {
            c.toServer.append(data, size);
            holdIfNeeded(c);
            return ZORV_STATUS_OK;
        }
        return write(c, c.up, true, data, size);
    }
    _ZORV_STATUS toClient(Connection& c, const char* data, size_t size) {
        if (!downReady(c)) {
            c.toClient.append(data, size);
            holdIfNeeded(c);
            return ZORV_STATUS_OK;
        }
        return write(c, c.down, false, data, size);
    }

    // Refuses the client with an alert before any key is agreed, and closes both sides.
    void refuse(Connection& c) {
        queue(c, false, HANDSHAKE_FAILURE_ALERT, sizeof HANDSHAKE_FAILURE_ALERT);
        closeBoth(c);
    }
    // Fatal: whatever alert the leg made goes out, then both TCP streams end, without
    // close_notify, so that neither side takes the cut for a clean end.
    void fail(Connection& c, Out& out, Notice notice, const std::string& detail) {
        if (c.down) flush(c, c.down, false);
        if (c.up) flush(c, c.up, true);
        closeBoth(c);
        out.events.push_back(event(c, notice, detail));
    }
    void closeBoth(Connection& c) {
        c.mode = Mode::Closed;
        {
            std::lock_guard<std::mutex> lock(c.inMutex);
            c.postStatus = ZORV_STATUS_FAILED;
        }
        c.sniffed.clear();
        c.toClient.clear();
        c.toServer.clear();
        queue(c, false, nullptr, 0);
        queue(c, true, nullptr, 0);
    }

    // ---- steps (connection lock held)

    void startUpstream(Connection& c) {
        fromClient(c, c.sniffed.data(), c.sniffed.size());
        c.up = SSL_new(towardServer);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* outBio = BIO_new(BIO_s_mem());
        if (!c.up || !in || !outBio) {
            BIO_free(in);
            BIO_free(outBio);
            refuse(c);
            return;
        }
        SSL_set_bio(c.up, in, outBio);
        SSL_set_connect_state(c.up);
        SSL_set_app_data(c.up, &c);
        // The name is checked as strictly as browsers do: only against the certificate's
        // alternative names (never a common name), and no partial wildcard ("w*.example").
        // Whatever we accept here, the client gets a clean certificate of ours for.
        SSL_set_hostflags(c.up, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bool ok = true;
        if (!c.hello.serverName.empty())
            ok = SSL_set_tlsext_host_name(c.up, c.hello.serverName.c_str()) == 1;
        if (ok && !c.nameIsIp) ok = SSL_set1_host(c.up, c.name.c_str()) == 1;
        if (ok && c.nameIsIp) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.up), c.name.c_str()) == 1;
        if (ok && !c.hello.alpnWire.empty())
            ok = SSL_set_alpn_protos(c.up, reinterpret_cast<const unsigned char*>(c.hello.alpnWire.data()),
                                     unsigned(c.hello.alpnWire.size())) == 0;
        if (!ok) {
            ERR_clear_error();
            refuse(c);
            return;
        }
        c.mode = Mode::Upstream;
        SSL_do_handshake(c.up);
        ERR_clear_error();
        flush(c, c.up, true);
    }

    void startDownstream(Connection& c, Out& out) {
        std::shared_ptr<Leaf> leaf = authority->leaf(c.name, c.nameIsIp);
        c.down = leaf ? SSL_new(towardClient) : nullptr;
        BIO* in = c.down ? BIO_new(BIO_s_mem()) : nullptr;
        BIO* outBio = c.down ? BIO_new(BIO_s_mem()) : nullptr;
        if (!c.down || !in || !outBio || SSL_use_certificate(c.down, leaf->certificate) != 1 ||
            SSL_use_PrivateKey(c.down, leaf->key) != 1) {
            BIO_free(in);
            BIO_free(outBio);
            ERR_clear_error();
            queue(c, false, HANDSHAKE_FAILURE_ALERT, sizeof HANDSHAKE_FAILURE_ALERT);
            fail(c, out, Notice::Failed, "cannot issue a certificate for " + c.name);
            return;
        }
        SSL_set_bio(c.down, in, outBio);
        SSL_set_accept_state(c.down);
        SSL_set_app_data(c.down, &c);
        SSL_set_info_callback(c.down, [](const SSL* ssl, int where, int value) {
            if (where & SSL_CB_READ_ALERT)
                static_cast<Connection*>(SSL_get_app_data(ssl))->alertReceived = value & 0xff;
        });
        BIO_write(in, c.sniffed.data(), int(c.sniffed.size()));
        c.sniffed.clear();
        c.mode = Mode::Client;
        advanceDownstream(c, out);
    }

    void advanceDownstream(Connection& c, Out& out) {
        int r = SSL_do_handshake(c.down);
        if (r == 1) {
            flush(c, c.down, false);
            c.mode = Mode::Open;
            out.events.push_back(event(c, Notice::Decrypted, c.alpn));
            std::string pending;
            pending.swap(c.toClient);
            if (!pending.empty()) write(c, c.down, false, pending.data(), pending.size());
            if (c.toClientEnd) end(c, c.down, false);
            unhold(c);
            readDownstream(c, out);
            return;
        }
        int error = SSL_get_error(c.down, r);
        if (error == SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            flush(c, c.down, false);
            return;
        }
        std::string reason = sslReason();
        if (isCertificateAlert(c.alertReceived)) {
            remember(pinned, pinKey(c));
            fail(c, out, Notice::ClientRejected, reason);
        } else {
            fail(c, out, Notice::Failed, reason);
        }
    }

    // Plaintext from the client, to the application (or, released, straight on).
    void readDownstream(Connection& c, Out& out) {
        char buffer[16384];
        for (;;) {
            int n = SSL_read(c.down, buffer, sizeof buffer);
            if (n > 0) {
                if (c.released) toServer(c, buffer, size_t(n));
                else out.send.append(buffer, size_t(n));
                continue;
            }
            int error = SSL_get_error(c.down, n);
            if (error == SSL_ERROR_WANT_READ) break;
            if (error == SSL_ERROR_ZERO_RETURN) {
                clientEnd(c, out);
                break;
            }
            fail(c, out, Notice::Failed, "client: " + sslReason());
            return;
        }
        ERR_clear_error();
        if (c.mode != Mode::Closed) flush(c, c.down, false);
    }

    void readUpstream(Connection& c, Out& out) {
        char buffer[16384];
        for (;;) {
            int n = SSL_read(c.up, buffer, sizeof buffer);
            if (n > 0) {
                if (c.released) toClient(c, buffer, size_t(n));
                else out.receive.append(buffer, size_t(n));
                continue;
            }
            int error = SSL_get_error(c.up, n);
            if (error == SSL_ERROR_WANT_READ) break;
            if (error == SSL_ERROR_ZERO_RETURN) {
                serverEnd(c, out);
                break;
            }
            fail(c, out, Notice::Failed, "server: " + sslReason());
            return;
        }
        ERR_clear_error();
        if (c.mode != Mode::Closed) flush(c, c.up, true);
    }

    void clientEnd(Connection& c, Out& out) {
        if (c.clientEnded) return;
        c.clientEnded = true;
        if (c.released) postEndToServer(c);
        else out.sendEnd = true;
    }
    void serverEnd(Connection& c, Out& out) {
        if (c.serverEnded) return;
        c.serverEnded = true;
        if (c.released) postEndToClient(c);
        else out.receiveEnd = true;
    }
    _ZORV_STATUS postEndToServer(Connection& c) {
        if (!upReady(c)) {
            c.toServerEnd = true;
            return ZORV_STATUS_OK;
        }
        return end(c, c.up, true);
    }
    _ZORV_STATUS postEndToClient(Connection& c) {
        if (!downReady(c)) {
            c.toClientEnd = true;
            return ZORV_STATUS_OK;
        }
        return end(c, c.down, false);
    }

    // The server's handshake is done and verified: our own toward the client may start.
    void upstreamReady(Connection& c, Out& out) {
        const unsigned char* chosen = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(c.up, &chosen, &length);
        c.alpn.assign(reinterpret_cast<const char*>(chosen), length);
        std::string pending;
        pending.swap(c.toServer);
        c.mode = Mode::Client;  // the server leg takes data from now on
        if (!pending.empty()) write(c, c.up, true, pending.data(), pending.size());
        if (c.toServerEnd) end(c, c.up, true);
        startDownstream(c, out);
    }

    void upstreamFailed(Connection& c, Out& out, bool closedBeforeEnd) {
        long verify = SSL_get_verify_result(c.up);
        std::string reason = closedBeforeEnd ? "the server closed during the handshake" : sslReason();
        if (!closedBeforeEnd && verify != X509_V_OK) {
            reason = X509_verify_cert_error_string(verify);
            Notice notice = Notice::UpstreamRefused;
            if (options.passUnverified) {
                remember(unverified, serverKey(c));
                notice = Notice::UpstreamUnverified;
            }
            out.events.push_back(event(c, notice, reason));
        } else {
            out.events.push_back(event(c, Notice::Failed, "server: " + reason));
        }
        ERR_clear_error();
        refuse(c);
    }

    // The whole ClientHello is in: decide, without the lock, and go on.
    void decide(const std::shared_ptr<Connection>& cp, std::unique_lock<std::mutex>& lock, Out& out) {
        Connection& c = *cp;
        // Without SNI the server is known by its address; an SNI that is an IP address (which
        // some clients send) is one too, checked and issued as an address.
        c.name = c.hello.serverName.empty() ? addressText(c.remote, false) : c.hello.serverName;
        c.nameIsIp = c.hello.serverName.empty() || isIpAddress(c.name);
        Notice passed = Notice::Decrypted;
        if (c.rawPosted) passed = Notice::Declined;
        else if (remembered(pinned, pinKey(c))) passed = Notice::PassedPinned;
        else if (remembered(unverified, serverKey(c))) passed = Notice::PassedUnverified;
        if (passed == Notice::Decrypted && options.intercept) {
            ClientHello offered{c.hello.serverName, c.hello.alpn};
            lock.unlock();
            bool wanted;
            {
                std::lock_guard<std::recursive_mutex> calling(callbackMutex);
                wanted = options.intercept(c.id, offered, c.processId);
            }
            lock.lock();
            if (!wanted || c.rawPosted) passed = Notice::Declined;
            if (c.mode != Mode::Sniff) return;  // released or closed meanwhile
        }
        if (passed != Notice::Decrypted) {
            passThrough(c, out, passed);
            return;
        }
        // Decrypted: from here on the connection is its crypto thread's.
        c.mode = Mode::Upstream;
        std::lock_guard<std::mutex> handing(c.inMutex);
        c.onWorker = true;
        c.worker = workers[nextWorker++ % workers.size()].get();
        post(c, Task{Task::Start, false, std::string()});
    }

    void passThrough(Connection& c, Out& out, Notice why) {
        c.mode = Mode::Pass;
        out.send.swap(c.sniffed);
        out.events.push_back(event(c, why));
    }

    // Hands the application what a step made, in the order it happened: the secrets, the
    // taps, the notices, then the plaintext and the readiness of each direction.
    void deliver(unsigned long long id, Out& out) {
        std::lock_guard<std::recursive_mutex> calling(callbackMutex);
        if (sessionEnded) return;
        // On the reader an exception goes to the library, which goes on with its next event; on
        // a crypto thread each call is contained the same way, so the calls after it still come.
        auto call = [](auto&& f) {
            if (!onCryptoThread) return f();
            try {
                f();
            } catch (...) {
            }
        };
        for (const std::string& line : out.keyLines) call([&] { keyLog(line); });
        for (const auto& tap : out.taps)
            call([&] { options.clientWire(id, tap.first, tap.second.data(), tap.second.size()); });
        for (const Event& e : out.events)
            if (options.notify) call([&] { options.notify(e); });
        if (!out.send.empty()) call([&] { app->onTcpSend(id, out.send.data(), int(out.send.size())); });
        if (out.sendEnd) call([&] { app->onTcpSend(id, EMPTY, 0); });
        if (!out.receive.empty()) call([&] { app->onTcpReceive(id, out.receive.data(), int(out.receive.size())); });
        if (out.receiveEnd) call([&] { app->onTcpReceive(id, EMPTY, 0); });
        if (out.canReceive) call([&] { app->onTcpCanReceive(id); });
        if (out.canSend) call([&] { app->onTcpCanSend(id); });
        if (out.closed) call([&] { app->onTcpClosed(id, &out.closedInfo); });
    }

    // ---- the crypto threads

    // Appends a task to the connection's inbox (inMutex held), joined to the last one when
    // both carry bytes the same way, and queues the connection on its thread unless it is
    // queued or running already.
    void post(Connection& c, Task task) {
        const bool bytes = task.kind >= Task::FromClient && task.kind <= Task::ToClient;
        if (task.kind == Task::FromClient || task.kind == Task::FromServer) c.inboxBytes += task.bytes.size();
        if (bytes && !task.end && !c.inbox.empty() && c.inbox.back().kind == task.kind && !c.inbox.back().end)
            c.inbox.back().bytes.append(task.bytes);
        else
            c.inbox.push_back(std::move(task));
        if (c.scheduled) return;
        c.scheduled = true;
        Worker& w = *c.worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        w.ready.push_back(c.shared_from_this());
        w.wake.notify_one();
    }

    // The reader's or the application's event for a connection that is its crypto thread's;
    // false when it is not (yet), and the caller handles it itself. `buf` may be null for the
    // tasks without bytes; `len` 0 is the end of that direction.
    bool handOver(Connection& c, Task::Kind kind, const char* buf = nullptr, int len = 0,
                  _ZORV_STATUS* status = nullptr) {
        std::lock_guard<std::mutex> lock(c.inMutex);
        if (!c.onWorker) return false;
        if (status) {
            *status = c.postStatus;
            if (c.postStatus != ZORV_STATUS_OK) return true;
        }
        Task task{kind, len == 0, std::string()};
        if (len > 0) task.bytes.assign(buf, size_t(len));
        post(c, std::move(task));
        // The driver's bytes wait for the thread; beyond the limit the driver waits too.
        if ((kind == Task::FromClient || kind == Task::FromServer) && c.inboxBytes > HOLD_LIMIT && !c.flow.handover)
            setFlow(c, &Flow::handover, true);
        return true;
    }

    void startWorkers(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            workers.emplace_back(new Worker());
            Worker* w = workers.back().get();
            w->thread = std::thread([this, w] { work(*w); });
        }
    }
    void stopWorkers() {
        for (auto& w : workers) {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->stop = true;
            w->wake.notify_all();
        }
        for (auto& w : workers)
            if (w->thread.joinable()) w->thread.join();
    }

    void work(Worker& w) {
        pthread_setname_np(pthread_self(), "zorvtls-crypto");
        onCryptoThread = true;
        for (;;) {
            std::shared_ptr<Connection> c;
            {
                std::unique_lock<std::mutex> lock(w.mutex);
                w.busy = false;
                w.idle.notify_all();
                w.wake.wait(lock, [&] { return w.stop || !w.ready.empty(); });
                if (w.stop) return;
                c = std::move(w.ready.front());
                w.ready.pop_front();
                w.busy = true;
            }
            if (run(*c)) {
                // More came meanwhile: the connection goes behind the others of this thread.
                std::lock_guard<std::mutex> lock(w.mutex);
                w.ready.push_back(std::move(c));
            }
        }
    }

    // Runs what the connection's inbox holds; true when more arrived meanwhile (the
    // connection stays scheduled).
    bool run(Connection& c) {
        std::vector<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(c.inMutex);
            tasks.swap(c.inbox);
            c.inboxBytes = 0;
            if (c.flow.handover) setFlow(c, &Flow::handover, false);
            if (discarding) tasks.clear();
        }
        for (Task& task : tasks) {
            Out out;
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                step(c, task, out);
                out.keyLines.swap(c.keyLines);
                out.taps.swap(c.taps);
            }
            if (task.kind == Task::Closed) forget(c);
            deliver(c.id, out);
        }
        std::lock_guard<std::mutex> lock(c.inMutex);
        if (!c.inbox.empty() && !discarding) return true;
        c.inbox.clear();
        c.scheduled = false;
        return false;
    }

    // The connection's table entry goes (unless another connection took its id meanwhile).
    void forget(Connection& c) {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(c.id);
        if (it != table.end() && it->second.get() == &c) table.erase(it);
    }

    // One task, on the connection's crypto thread (its lock held).
    void step(Connection& c, Task& task, Out& out) {
        const char* buf = task.bytes.data();
        const size_t len = task.end ? 0 : task.bytes.size();
        switch (task.kind) {
        case Task::Start:
            startUpstream(c);
            break;
        case Task::FromClient:
            fromClientStep(c, buf, len, out);
            break;
        case Task::FromServer:
            fromServerStep(c, buf, len, out);
            break;
        case Task::ToServer:
        case Task::ToClient: {
            if (c.mode == Mode::Closed) break;
            const bool server = task.kind == Task::ToServer;
            _ZORV_STATUS status = len == 0 ? (server ? postEndToServer(c) : postEndToClient(c))
                                           : (server ? toServer(c, buf, len) : toClient(c, buf, len));
            if (status != ZORV_STATUS_OK) {
                std::lock_guard<std::mutex> lock(c.inMutex);
                if (c.postStatus == ZORV_STATUS_OK) c.postStatus = status;
            }
            break;
        }
        case Task::CanSend:
        case Task::CanReceive: {
            const bool server = task.kind == Task::CanSend;
            // The application hears of it once the outbox has nothing more either.
            bool empty = drained(c, server);
            if (empty && !c.released && c.mode != Mode::Closed) (server ? out.canSend : out.canReceive) = true;
            break;
        }
        case Task::Release:
            c.released = true;
            break;
        case Task::Closed: {
            std::lock_guard<std::mutex> lock(c.inMutex);
            c.postStatus = ZORV_STATUS_FAILED;
            out.closed = true;
            out.closedInfo = c.closedInfo;
            break;
        }
        }
    }

    void fromClientStep(Connection& c, const char* buf, size_t len, Out& out) {
        switch (c.mode) {
        case Mode::Upstream:
            fromClient(c, buf, len);
            if (len == 0) {  // the client gave up before our answer
                fail(c, out, Notice::Failed, "the client closed during the handshake");
            } else if (c.sniffed.size() + len > MAX_EARLY_CLIENT_BYTES) {
                fail(c, out, Notice::Failed, "the client sent too much before the handshake");
            } else {
                c.sniffed.append(buf, len);
            }
            return;
        case Mode::Client:
            holdTaps(c);
            if (len == 0) {
                // Closed right after seeing our certificate: it does not trust it.
                if (c.certificateSent) {
                    remember(pinned, pinKey(c));
                    fail(c, out, Notice::ClientRejected, "the client closed after our certificate");
                } else {
                    fail(c, out, Notice::Failed, "the client closed during the handshake");
                }
                break;
            }
            BIO_write(SSL_get_rbio(c.down), buf, int(len));
            advanceDownstream(c, out);
            break;
        case Mode::Open:
            holdTaps(c);
            if (len == 0) {
                clientEnd(c, out);
                break;
            }
            BIO_write(SSL_get_rbio(c.down), buf, int(len));
            readDownstream(c, out);
            break;
        default:
            return;
        }
        releaseTaps(c, buf, len);
    }

    void fromServerStep(Connection& c, const char* buf, size_t len, Out& out) {
        switch (c.mode) {
        case Mode::Upstream: {
            if (len == 0) {
                upstreamFailed(c, out, true);
                break;
            }
            BIO_write(SSL_get_rbio(c.up), buf, int(len));
            int r = SSL_do_handshake(c.up);
            if (r == 1) {
                flush(c, c.up, true);
                upstreamReady(c, out);
                if (c.mode == Mode::Client || c.mode == Mode::Open) readUpstream(c, out);
            } else if (SSL_get_error(c.up, r) == SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                flush(c, c.up, true);
            } else {
                upstreamFailed(c, out, false);
            }
            break;
        }
        case Mode::Client:
        case Mode::Open:
            if (len == 0) {
                serverEnd(c, out);
                break;
            }
            BIO_write(SSL_get_rbio(c.up), buf, int(len));
            readUpstream(c, out);
            break;
        default:
            break;
        }
    }

    // The library's session ended: nothing more is delivered, what the crypto threads hold is
    // dropped, and the call returns once none of them runs a connection any more (their posts
    // fail fast now that the library stops), so that nothing of the old session reaches the
    // application or the library later.
    void endSession() {
        {
            std::lock_guard<std::recursive_mutex> calling(callbackMutex);
            sessionEnded = true;
        }
        discarding = true;
        for (auto& w : workers) {
            std::deque<std::shared_ptr<Connection>> dropped;
            {
                std::unique_lock<std::mutex> lock(w->mutex);
                dropped.swap(w->ready);
                w->idle.wait(lock, [&] { return !w->busy; });
            }
            for (auto& c : dropped) {
                std::lock_guard<std::mutex> lock(c->inMutex);
                c->inbox.clear();
                c->scheduled = false;
            }
        }
        std::unordered_map<unsigned long long, std::shared_ptr<Connection>> old;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            old.swap(table);
            udp.clear();
        }
    }
    // A new session of the library: no connection of an earlier one is known any more, and
    // what an earlier session left (if its end was never told) is gone.
    void startSession() {
        endSession();
        discarding = false;
        std::lock_guard<std::recursive_mutex> calling(callbackMutex);
        sessionEnded = false;
    }
};

// ------------------------------------------------------------------------------ the object

std::unique_ptr<ZorvTls> ZorvTls::create(ZORV_EventHandler* application, Options options, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!application) {
        *error = "no application handler";
        return nullptr;
    }
    std::unique_ptr<Impl> impl(new Impl());
    impl->app = application;
    impl->options = std::move(options);
    impl->authority = Authority::open(impl->options.caFolder, impl->options.leafCacheSize, error);
    if (!impl->authority) return nullptr;

    impl->towardServer = SSL_CTX_new(TLS_client_method());
    impl->towardClient = SSL_CTX_new(TLS_server_method());
    if (!impl->towardServer || !impl->towardClient) {
        *error = "cannot make the TLS contexts: " + sslReason();
        return nullptr;
    }
    SSL_CTX* s = impl->towardServer;
    SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION);
    // A server's renegotiation (TLS 1.2) would hold every write of ours until it completes;
    // refused, the server decides whether the connection goes on.
    SSL_CTX_set_options(s, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(s, SSL_VERIFY_PEER, nullptr);
    bool loaded = impl->options.upstreamCaFile.empty()
                      ? SSL_CTX_set_default_verify_paths(s) == 1
                      : SSL_CTX_load_verify_locations(s, impl->options.upstreamCaFile.c_str(), nullptr) == 1;
    if (!loaded) {
        *error = "cannot load the trusted CAs " +
                 (impl->options.upstreamCaFile.empty() ? std::string("of the system") : impl->options.upstreamCaFile) +
                 ": " + sslReason();
        return nullptr;
    }
    // The crypto threads verify against these at once: each one's extensions are worked out
    // here (OpenSSL does it on first use and keeps them in the certificate), so that no
    // verification writes to a certificate another one reads.
    STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(s));
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
        if (X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(ca, -1, 0);
    ERR_clear_error();
    SSL_CTX* c = impl->towardClient;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    static const unsigned char sessionContext[] = "zorvtls";
    SSL_CTX_set_session_id_context(c, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_alpn_select_cb(
        c,
        [](SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
           void*) -> int {
            // The client gets what the server chose, or no protocol when the server chose none.
            const Connection* conn = static_cast<const Connection*>(SSL_get_app_data(ssl));
            if (!conn || conn->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
            for (unsigned at = 0; at < inLength;) {
                unsigned length = in[at];
                if (at + 1 + length > inLength) break;
                if (length == conn->alpn.size() && std::memcmp(in + at + 1, conn->alpn.data(), length) == 0) {
                    *out = in + at + 1;
                    *outLength = static_cast<unsigned char>(length);
                    return SSL_TLSEXT_ERR_OK;
                }
                at += 1 + length;
            }
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);

    if (impl->options.keyLog || !impl->options.keyLogFile.empty()) {
        if (!impl->options.keyLogFile.empty()) {
            // Non-blocking, so that a FIFO in its place fails the open instead of holding it.
            impl->keyLogFd = ::open(impl->options.keyLogFile.c_str(),
                                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                    0600);
            struct stat st {};
            if (impl->keyLogFd < 0 || fstat(impl->keyLogFd, &st) != 0) {
                *error = impl->options.keyLogFile + ": " + std::strerror(errno);
                return nullptr;
            }
            // Secrets are appended only to a file no one else can read.
            if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
                *error = impl->options.keyLogFile + ": not a file of this user's alone (mode 0600)";
                return nullptr;
            }
        }
        // Collected on the connection, written with its next callbacks.
        for (SSL_CTX* ctx : {s, c})
            SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
                if (auto* conn = static_cast<Connection*>(SSL_get_app_data(ssl))) conn->keyLines.emplace_back(line);
            });
    }
    size_t threads = impl->options.cryptoThreads;
    if (threads == 0) {
        // Half the cores this process may run on.
        cpu_set_t set;
        CPU_ZERO(&set);
        size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(CPU_COUNT(&set))
                                                                     : std::thread::hardware_concurrency();
        threads = std::min<size_t>(8, std::max<size_t>(1, cores / 2));
    }
    try {
        impl->startWorkers(threads);
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the crypto threads: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<ZorvTls>(new ZorvTls(std::move(impl)));
}

ZorvTls::ZorvTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZorvTls::~ZorvTls() = default;

std::string ZorvTls::caCertificatePath() const { return impl_->authority->certificatePath(); }

bool ZorvTls::decrypted(unsigned long long id) const {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (!c) return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->mode == Mode::Upstream || c->mode == Mode::Client || c->mode == Mode::Open;
}

// ---- the application's calls

_ZORV_STATUS ZorvTls::tcpPostSend(unsigned long long id, const char* buf, int len) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (!c || len < 0) return zorv_tcpPostSend(id, buf, len);
    if (len > 0 && !buf) return ZORV_STATUS_FAILED;
    _ZORV_STATUS status = ZORV_STATUS_OK;
    if (impl_->handOver(*c, Task::ToServer, buf, len, &status)) return status;
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->mode == Mode::Sniff) c->rawPosted = true;  // bytes of its own before the client's: not decrypted then
    if (c->mode == Mode::Sniff || c->mode == Mode::Pass) return zorv_tcpPostSend(id, buf, len);
    // Handed to its crypto thread meanwhile.
    lock.unlock();
    impl_->handOver(*c, Task::ToServer, buf, len, &status);
    return status;
}

_ZORV_STATUS ZorvTls::tcpPostReceive(unsigned long long id, const char* buf, int len) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (!c || len < 0) return zorv_tcpPostReceive(id, buf, len);
    if (len > 0 && !buf) return ZORV_STATUS_FAILED;
    _ZORV_STATUS status = ZORV_STATUS_OK;
    if (impl_->handOver(*c, Task::ToClient, buf, len, &status)) return status;
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->mode == Mode::Sniff) c->rawPosted = true;  // bytes of its own toward the client: not decrypted then
    if (c->mode == Mode::Sniff || c->mode == Mode::Pass) return zorv_tcpPostReceive(id, buf, len);
    lock.unlock();
    impl_->handOver(*c, Task::ToClient, buf, len, &status);
    return status;
}

_ZORV_STATUS ZorvTls::tcpClose(unsigned long long id) { return tcpPostSend(id, nullptr, 0); }

_ZORV_STATUS ZorvTls::tcpSetConnectionState(unsigned long long id, int suspended) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (!c) return zorv_tcpSetConnectionState(id, suspended);
    Flow& f = c->flow;
    std::lock_guard<std::mutex> lock(f.mutex);
    f.application = (suspended & 1) != 0;
    const bool held = f.held || f.handover;
    if (held && !f.application) return ZORV_STATUS_OK;  // resumed once the held bytes are out
    f.applied = f.application || held;
    return zorv_tcpSetConnectionState(id, suspended);
}

_ZORV_STATUS ZorvTls::tcpDisableFiltering(unsigned long long id) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (!c) return zorv_tcpDisableFiltering(id);
    _ZORV_STATUS status = ZORV_STATUS_OK;
    if (impl_->handOver(*c, Task::Release)) return ZORV_STATUS_OK;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->onWorker) return ZORV_STATUS_OK;  // decrypted meanwhile; a release of it is a relay
        if (c->mode == Mode::Sniff) {
            // The bytes held so far go first; the library releases once its queues are empty.
            std::string held;
            held.swap(c->sniffed);
            c->mode = Mode::Pass;
            if (!held.empty()) {
                status = zorv_tcpPostSend(id, held.data(), int(held.size()));
                if (status != ZORV_STATUS_OK) return status;
            }
        }
    }
    return zorv_tcpDisableFiltering(id);
}

_ZORV_STATUS ZorvTls::disableFiltering() {
    _ZORV_STATUS status = zorv_deleteRules();
    if (status == ZORV_STATUS_NOT_OPEN) return status;
    std::vector<unsigned long long> tcp, udp;
    {
        std::lock_guard<std::mutex> lock(impl_->tableMutex);
        for (auto& entry : impl_->table) tcp.push_back(entry.first);
        udp.assign(impl_->udp.begin(), impl_->udp.end());
    }
    for (unsigned long long id : tcp) tcpDisableFiltering(id);
    for (unsigned long long id : udp) zorv_udpDisableFiltering(id);
    return ZORV_STATUS_OK;
}

// ---- the library's events (on its reader thread)

namespace {
using Calling = std::lock_guard<std::recursive_mutex>;
}

void ZorvTls::onThreadStart() {
    impl_->startSession();
    Calling calling(impl_->callbackMutex);
    impl_->app->onThreadStart();
}

void ZorvTls::onThreadEnd() {
    impl_->endSession();
    Calling calling(impl_->callbackMutex);
    impl_->app->onThreadEnd();
}

void ZorvTls::onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* request) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onTcpConnectRequest(id, request);
}

void ZorvTls::onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* connection) {
    auto c = std::make_shared<Connection>(id);
    Calling calling(impl_->callbackMutex);
    if (connection) {
        c->processId = connection->processId;
        c->client = addressText(connection->localAddress, false);
        std::memcpy(c->remote, connection->remoteAddress, sizeof c->remote);
        bool inspect = (connection->filteringFlags & ZORV_FILTER) != 0 &&
                       (!impl_->options.inspect || impl_->options.inspect(id, *connection));
        c->mode = inspect ? Mode::Sniff : Mode::Pass;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->tableMutex);
        impl_->table[id] = c;
    }
    impl_->app->onTcpConnected(id, connection);
}

void ZorvTls::onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* connection) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (c) {
        // A decrypted connection's close follows what its crypto thread still has to deliver.
        std::lock_guard<std::mutex> lock(c->inMutex);
        if (c->onWorker) {
            if (connection) c->closedInfo = *connection;
            impl_->post(*c, Task{Task::Closed, false, std::string()});
            return;
        }
    }
    if (c) impl_->forget(*c);
    Calling calling(impl_->callbackMutex);
    impl_->app->onTcpClosed(id, connection);
}

void ZorvTls::onTcpSend(unsigned long long id, const char* buf, int len) {
    std::shared_ptr<Connection> cp = impl_->find(id);
    if (!cp || len < 0) {
        Calling calling(impl_->callbackMutex);
        impl_->app->onTcpSend(id, buf, len);
        return;
    }
    if (impl_->handOver(*cp, Task::FromClient, buf, len)) return;
    Connection& c = *cp;
    Out out;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.mode == Mode::Pass) {
            lock.unlock();
            Calling calling(impl_->callbackMutex);
            impl_->app->onTcpSend(id, buf, len);
            return;
        }
        if (c.mode != Mode::Sniff) return;
        if (len == 0) {
            impl_->passThrough(c, out, Notice::NotTls);
            out.sendEnd = true;
        } else {
            c.sniffed.append(buf, size_t(len));
            // Read again only once the bytes could have made a whole ClientHello: a hello in
            // many small records, each in a segment of its own, is not read again for each.
            if (c.sniffed.size() >= c.sniffNeeded) {
                c.hello = hello::parse(reinterpret_cast<const unsigned char*>(c.sniffed.data()), c.sniffed.size());
                c.sniffNeeded = c.hello.needed;
                if (c.hello.result == hello::Result::NotTls) impl_->passThrough(c, out, Notice::NotTls);
                else if (c.hello.result == hello::Result::Complete) impl_->decide(cp, lock, out);
            }
        }
    }
    impl_->deliver(id, out);
}

void ZorvTls::onTcpReceive(unsigned long long id, const char* buf, int len) {
    std::shared_ptr<Connection> cp = impl_->find(id);
    if (!cp || len < 0) {
        Calling calling(impl_->callbackMutex);
        impl_->app->onTcpReceive(id, buf, len);
        return;
    }
    if (impl_->handOver(*cp, Task::FromServer, buf, len)) return;
    Connection& c = *cp;
    Out out;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        // The server speaks first: not a TLS client.
        if (c.mode == Mode::Sniff) impl_->passThrough(c, out, Notice::NotTls);
        else if (c.mode != Mode::Pass) return;
    }
    Calling calling(impl_->callbackMutex);
    impl_->deliver(id, out);
    impl_->app->onTcpReceive(id, buf, len);
}

void ZorvTls::onTcpCanReceive(unsigned long long id) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (c) Impl::refill(*c, false);
    if (c && impl_->handOver(*c, Task::CanReceive)) return;
    Calling calling(impl_->callbackMutex);
    impl_->app->onTcpCanReceive(id);
}

void ZorvTls::onTcpCanSend(unsigned long long id) {
    std::shared_ptr<Connection> c = impl_->find(id);
    if (c) Impl::refill(*c, true);
    if (c && impl_->handOver(*c, Task::CanSend)) return;
    Calling calling(impl_->callbackMutex);
    impl_->app->onTcpCanSend(id);
}

void ZorvTls::onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) {
    {
        std::lock_guard<std::mutex> lock(impl_->tableMutex);
        impl_->udp.insert(id);
    }
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpCreated(id, endpoint);
}
void ZorvTls::onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* request) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpConnectRequest(id, request);
}
void ZorvTls::onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) {
    {
        std::lock_guard<std::mutex> lock(impl_->tableMutex);
        impl_->udp.erase(id);
    }
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpClosed(id, endpoint);
}
void ZorvTls::onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                           _ZORV_UDP_OPTIONS* options) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpReceive(id, remoteAddress, buf, len, options);
}
void ZorvTls::onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                        _ZORV_UDP_OPTIONS* options) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpSend(id, remoteAddress, buf, len, options);
}
void ZorvTls::onUdpCanReceive(unsigned long long id) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpCanReceive(id);
}
void ZorvTls::onUdpCanSend(unsigned long long id) {
    Calling calling(impl_->callbackMutex);
    impl_->app->onUdpCanSend(id);
}

}  // namespace zorvtls
