// Pieces for the interception tests: certificates made at test time with the openssl command
// (no private key is checked in), loopback TLS servers and clients of OpenSSL's, a filter that
// passes plaintext on through the component, and zorvnet with one forwarding pair.
#pragma once

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <set>

#include <zorvtls.h>

#include "certificates.h"
#include "e2e.h"

namespace tlstest {

using namespace e2e;

// Writes to a peer that went away fail with EPIPE instead of ending the test program.
inline const bool ignoresSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sha256(const std::string& data) {
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// The subject CN of the issuer of the peer's certificate.
inline std::string issuerOf(SSL* ssl) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return std::string();
    char text[256] = "";
    X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, text, sizeof text);
    X509_free(peer);
    return text;
}

inline void setTimeouts(int fd, int ms) {
    timeval t{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Reads until close_notify, end of stream, an error or `limit` bytes.
inline std::string readAll(SSL* ssl, size_t limit = SIZE_MAX, bool* clean = nullptr) {
    std::string out;
    char buffer[65536];
    if (clean) *clean = false;
    while (out.size() < limit) {
        int n = SSL_read(ssl, buffer, int(std::min(sizeof buffer, limit - out.size())));
        if (n <= 0) {
            if (clean) *clean = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
        }
        out.append(buffer, size_t(n));
    }
    return out;
}

inline bool writeAll(SSL* ssl, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        int n = SSL_write(ssl, data.data() + at, int(std::min<size_t>(data.size() - at, 1 << 20)));
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Sends `data` and at the same time reads `expect` bytes back, on one thread (an SSL object
// takes no reads and writes from two threads at once): the socket turns non-blocking.
inline std::string exchangeTls(SSL* ssl, int fd, const std::string& data, size_t expect) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string got;
    size_t sent = 0;
    std::vector<char> buffer(65536);
    auto deadline = deadlineIn(LIMIT_MS * 3);
    while (got.size() < expect && Clock::now() < deadline) {
        bool progress = false;
        if (sent < data.size()) {
            int n = SSL_write(ssl, data.data() + sent, int(std::min<size_t>(data.size() - sent, 65536)));
            if (n > 0) {
                sent += size_t(n);
                progress = true;
            } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ && SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) {
                break;
            }
        }
        int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
        if (n > 0) {
            got.append(buffer.data(), size_t(n));
            progress = true;
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ && SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) {
            break;
        }
        if (!progress) {
            pollfd p{fd, short(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
            poll(&p, 1, msLeft(deadline));
        }
    }
    ERR_clear_error();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return got;
}

// A connection to 127.0.0.1:port from another loopback address (127.0.0.2, say), as from
// another host.
inline int connectTcpFrom(const std::string& source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(0);
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback TLS server of the test CA's: each connection's handshake, then `serve`, then
// close_notify. The ALPN protocols it accepts, in its order of preference (none: no ALPN).
class TlsServer {
public:
    using Serve = std::function<void(SSL* ssl)>;
    TlsServer(const std::string& kind, Serve serve, std::vector<std::string> alpn = {})
        : serve_(std::move(serve)), alpn_(std::move(alpn)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, Certificates::get().certificate(kind).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, Certificates::get().key(kind).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_alpn_select_cb(ctx_, &TlsServer::selectAlpn, this);
        tcp_ = std::make_unique<TcpServer>([this](int fd, const std::atomic<bool>&) { session(fd); });
    }
    ~TlsServer() {
        tcp_.reset();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return tcp_->port(); }
    SSL_CTX* context() const { return ctx_; }  // to change before the first client
    int accepted() const { return tcp_->accepted(); }
    int handshakes() const { return handshakes_.load(); }
    std::string lastAlpn() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastAlpn_;
    }

    // Answers one HTTP/1.1 request with `body`.
    static Serve http(std::string body) {
        return [body](SSL* ssl) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) return;
                request.append(buffer, size_t(n));
            }
            writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
        };
    }
    // Sends back what it reads until close_notify.
    static void echo(SSL* ssl) {
        char buffer[65536];
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            if (!writeAll(ssl, std::string(buffer, size_t(n)))) return;
    }

private:
    static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                          unsigned inLength, void* arg) {
        TlsServer* self = static_cast<TlsServer*>(arg);
        for (const std::string& wanted : self->alpn_)
            for (unsigned at = 0; at < inLength; at += 1 + in[at])
                if (in[at] == wanted.size() && std::memcmp(in + at + 1, wanted.data(), wanted.size()) == 0) {
                    *out = in + at + 1;
                    *outLength = in[at];
                    return SSL_TLSEXT_ERR_OK;
                }
        return SSL_TLSEXT_ERR_NOACK;
    }
    void session(int fd) {
        setTimeouts(fd, LIMIT_MS);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            const unsigned char* chosen = nullptr;
            unsigned length = 0;
            SSL_get0_alpn_selected(ssl, &chosen, &length);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastAlpn_.assign(reinterpret_cast<const char*>(chosen), length);
            }
            serve_(ssl);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    Serve serve_;
    std::vector<std::string> alpn_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> handshakes_{0};
    std::mutex mutex_;
    std::string lastAlpn_;
    std::unique_ptr<TcpServer> tcp_;
};

// One client connection of OpenSSL's to 127.0.0.1:port, asking for `serverName`.
struct ClientOptions {
    std::string serverName = "test.example";
    std::string trust;                       // CA file; empty: the system's store
    std::vector<std::string> alpn;
    int version = 0;                         // TLS1_2_VERSION or TLS1_3_VERSION: only that one
    SSL_SESSION* session = nullptr;          // to resume
    std::string source;                      // another loopback address to connect from
};

class TlsClient {
public:
    TlsClient(uint16_t port, const ClientOptions& options) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (options.trust.empty()) SSL_CTX_set_default_verify_paths(ctx_);
        else SSL_CTX_load_verify_locations(ctx_, options.trust.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (options.version) {
            SSL_CTX_set_min_proto_version(ctx_, options.version);
            SSL_CTX_set_max_proto_version(ctx_, options.version);
        }
        fd_ = options.source.empty() ? connectTcp(port) : connectTcpFrom(options.source, port);
        if (fd_ < 0) return;
        setTimeouts(fd_, LIMIT_MS);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
        SSL_set1_host(ssl_, options.serverName.c_str());
        if (!options.alpn.empty()) {
            std::string wire;
            for (const std::string& p : options.alpn) wire += char(p.size()) + p;
            SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
        }
        if (options.session) SSL_set_session(ssl_, options.session);
        connected_ = SSL_connect(ssl_) == 1;
        if (!connected_) verify_ = SSL_get_verify_result(ssl_);
        ERR_clear_error();
    }
    ~TlsClient() {
        // A session ended without close_notify is no longer resumable.
        if (connected_) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool connected() const { return connected_; }
    long verifyResult() const { return verify_; }
    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }
    std::string alpn() const {
        const unsigned char* chosen = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl_, &chosen, &length);
        return std::string(reinterpret_cast<const char*>(chosen), length);
    }
    std::string issuer() const { return issuerOf(ssl_); }
    // The request, then everything until the server's close_notify.
    std::string get(const std::string& path = "/") {
        if (!writeAll(ssl_, "GET " + path + " HTTP/1.1\r\nHost: test.example\r\n\r\n")) return std::string();
        return readAll(ssl_, SIZE_MAX, &cleanEnd);
    }
    void shutdown() { SSL_shutdown(ssl_); }
    bool cleanEnd = false;

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    long verify_ = X509_V_OK;
};

// The body of an HTTP/1.1 response (after the header block).
inline std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The application behind the component: passes every byte on through it, and keeps the
// plaintext it saw per direction and the component's notices.
class PlainFilter : public PassThroughFilter {
public:
    zorvtls::ZorvTls* tls = nullptr;
    std::mutex mutex;
    std::string sent, received;      // all connections, in order
    std::vector<zorvtls::Event> events;
    std::atomic<int> closed{0};
    std::atomic<int> refused{0};     // posts of data the component did not take

    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.append(buf, size_t(len));
        }
        if (tls->tcpPostSend(id, buf, len) != ZORV_STATUS_OK && len > 0) ++refused;
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.append(buf, size_t(len));
        }
        if (tls->tcpPostReceive(id, buf, len) != ZORV_STATUS_OK && len > 0) ++refused;
    }
    void onTcpClosed(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override { ++closed; }
    int count(zorvtls::Notice notice) {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(events.begin(), events.end(), [&](const zorvtls::Event& e) { return e.notice == notice; }));
    }
    std::string text(std::string PlainFilter::*which) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*which;
    }
};

// zorvnet with one forwarding pair to `upstream`, the component over `filter`.
class Interception {
public:
    Interception(uint16_t upstream, zorvtls::Options options = {}) : installation_(tcpPair(0, upstream)) {
        options.caFolder = ca_ / "ca";
        options.upstreamCaFile = Certificates::get().ca();
        auto notify = options.notify;
        options.notify = [this, notify](const zorvtls::Event& e) {
            {
                std::lock_guard<std::mutex> lock(filter.mutex);
                filter.events.push_back(e);
            }
            if (notify) notify(e);
        };
        tls = zorvtls::ZorvTls::create(&filter, std::move(options), &error);
        if (!tls) return;
        filter.tls = tls.get();
        if (zorvapi::zorv_init("zorvnet", tls.get()) == ZORV_STATUS_OK) port = installation_.listenPort();
    }
    ~Interception() { zorvapi::zorv_free(); }
    std::string caFile() const { return ca_ / "ca/ca.pem"; }
    ClientOptions trusting() const {
        ClientOptions o;
        o.trust = caFile();
        return o;
    }

    PlainFilter filter;
    std::unique_ptr<zorvtls::ZorvTls> tls;
    std::string error;
    uint16_t port = 0;

private:
    TempFolder ca_;
    Installation installation_;
};

}  // namespace tlstest
