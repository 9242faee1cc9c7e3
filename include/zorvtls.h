/*
 * zorvtls — TLS interception for filters built on zorvapi.
 *
 * A ZorvTls object stands between the library and the application's handler: it is the
 * ZORV_EventHandler handed to zorv_init, and it calls the application's handler for every
 * event. Connections it does not decrypt reach the application untouched. For each connection
 * it decrypts (a TLS client whose ClientHello it read, toward a server whose certificate it
 * verified), the application's onTcpSend and onTcpReceive get the plaintext of each direction,
 * and what the application posts back through this object's tcpPost* functions is encrypted
 * toward that side: the client sees a certificate for the server's name issued by a local CA,
 * the server sees a TLS client that offered the client's server name and ALPN protocols.
 *
 * The application uses this object's tcpPostSend, tcpPostReceive, tcpClose,
 * tcpSetConnectionState, tcpDisableFiltering and disableFiltering in place of the library's
 * functions of the same names for every TCP connection (for a connection that is not decrypted
 * they are the library's own). Every other function of zorvapi.h is used as before.
 *
 * Threads: a decrypted connection's handshakes, decryption and encryption run on one of the
 * object's crypto threads (Options::cryptoThreads), which also makes that connection's
 * callbacks (its plaintext, readiness, close, and the notices, key-log lines and taps of it);
 * every other callback runs on the library's reader thread. All of them, the application's and
 * the options' alike, run one at a time, under a lock of this object's and no other: a filter
 * sees them as it would from one thread. The tcp* functions may be called from any thread, as
 * the library's; for a decrypted connection they hand the bytes to its crypto thread and return.
 * zorv_free returns once no callback runs or will run; it must not be called from a callback on
 * a crypto thread.
 *
 * The object must outlive zorv_free.
 */
#ifndef ZORVTLS_H
#define ZORVTLS_H

#include <zorvapi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#define ZORVTLS_API __attribute__((visibility("default")))

namespace zorvtls {

/* What a client asked for in its ClientHello. */
struct ClientHello {
    std::string serverName;          /* server_name (SNI), lower case; empty when none */
    std::vector<std::string> alpn;   /* the ALPN protocols offered, in order */
};

/* What the component tells the filter through Options::notify. */
enum class Notice {
    Decrypted,           /* both handshakes completed; plaintext flows from now on */
    NotTls,              /* the connection's first bytes are not a TLS ClientHello: passed through */
    Declined,            /* Options::intercept declined it: passed through */
    ClientRejected,      /* the client refused our certificate: host and program are pinned now */
    PassedPinned,        /* a pinned host and program: passed through */
    UpstreamRefused,     /* the server's certificate failed verification: the client was refused */
    UpstreamUnverified,  /* as UpstreamRefused, and the host passes through from now on (passUnverified) */
    PassedUnverified,    /* a host whose certificate failed earlier, with passUnverified: passed through */
    Failed               /* a handshake or record failed otherwise: the connection was closed */
};

struct Event {
    Notice notice;
    unsigned long long id;
    std::string serverName;      /* empty when none */
    unsigned int processId;
    std::string detail;          /* the reason, for the failures; the ALPN protocol for Decrypted */
};

struct Options {
    /* Folder of the local CA: ca.pem (give it to clients to trust) and ca-key.pem (0600).
       Made on first use. Required. */
    std::string caFolder;
    /* PEM file of the CAs that server certificates are verified against; empty: the system's
       trust store. */
    std::string upstreamCaFile;
    /* A server whose certificate fails verification: false (the default) refuses the client
       with a TLS alert; true refuses this connection the same way and passes that host's later
       connections through untouched for pinnedMs, so that the client meets the real
       certificate and decides for itself. Never is an unverified server decrypted. */
    bool passUnverified = false;
    /* How long a host stays passed through after its client (the same process at the same
       address) refused our certificate, or after its certificate failed verification with
       passUnverified. */
    unsigned long long pinnedMs = 3600ull * 1000;
    /* Leaf certificates kept, by name. */
    size_t leafCacheSize = 1024;
    /* The TLS secrets of both legs in the NSS key-log format (one line each, without the
       newline) to this function and/or appended to this file (made 0600; an existing one must
       be the user's with no group or other bits, or create fails). Off when both are empty. */
    std::function<void(const std::string& line)> keyLog;
    std::string keyLogFile;
    /* At onTcpConnected: whether to read this connection's first bytes at all (default: every
       filtered connection). Not inspected: passed through at once. */
    std::function<bool(unsigned long long id, const zorvapi::_ZORV_TCP_CONNECTION& connection)> inspect;
    /* On a ClientHello: whether to decrypt (default: all). */
    std::function<bool(unsigned long long id, const ClientHello& hello, unsigned int processId)> intercept;
    /* Told what the component decided and why. */
    std::function<void(const Event& event)> notify;
    /* The ciphertext between the client and the component, for the connections it decrypts
       (from the ClientHello on), as it is: outbound what the client sent, inbound what the
       component sends it; size 0 is the end of that direction. For captures that carry the
       key log (zorvdump). Called with the connection's callbacks, before the plaintext those
       bytes carry, and after the key-log lines of the secrets they made. */
    std::function<void(unsigned long long id, bool outbound, const char* data, size_t size)> clientWire;
    /* Milliseconds of a steady clock for the pinned times (default: CLOCK_MONOTONIC). */
    std::function<unsigned long long()> clock;
    /* The crypto threads: each decrypted connection's handshakes, decryption and encryption
       run on one of them. 0: half the cores the process may run on, at least 1 and at most 8. */
    size_t cryptoThreads = 0;
};

class ZORVTLS_API ZorvTls : public zorvapi::ZORV_EventHandler {
public:
    /* Opens (or makes) the CA and sets up both TLS contexts; null with the reason in *error
       when that fails. `application` must outlive the object. */
    static std::unique_ptr<ZorvTls> create(zorvapi::ZORV_EventHandler* application, Options options,
                                           std::string* error);
    ~ZorvTls() override;

    /* The application's calls; as the library's functions of the same names. */
    _ZORV_STATUS tcpPostSend(unsigned long long id, const char* buf, int len);
    _ZORV_STATUS tcpPostReceive(unsigned long long id, const char* buf, int len);
    _ZORV_STATUS tcpClose(unsigned long long id);
    _ZORV_STATUS tcpSetConnectionState(unsigned long long id, int suspended);
    /* A decrypted connection cannot be handed back to the driver (each side holds keys of
       its own): it goes on being decrypted and re-encrypted without callbacks. */
    _ZORV_STATUS tcpDisableFiltering(unsigned long long id);
    /* As zorv_disableFiltering, but returns without waiting, and decrypted connections are
       released as tcpDisableFiltering says. */
    _ZORV_STATUS disableFiltering();

    /* Whether the connection is decrypted (or being set up for it). */
    bool decrypted(unsigned long long id) const;
    /* The CA certificate clients are to trust. */
    std::string caCertificatePath() const;

    /* ZORV_EventHandler: the library calls these; the application does not. */
    void onThreadStart() override;
    void onThreadEnd() override;
    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) override;
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpReceive(unsigned long long id, const char* buf, int len) override;
    void onTcpSend(unsigned long long id, const char* buf, int len) override;
    void onTcpCanReceive(unsigned long long id) override;
    void onTcpCanSend(unsigned long long id) override;
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpConnectRequest(unsigned long long id, zorvapi::_ZORV_UDP_CONNECT_REQUEST* request) override;
    void onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override;
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override;
    void onUdpCanReceive(unsigned long long id) override;
    void onUdpCanSend(unsigned long long id) override;

    struct Impl;

private:
    explicit ZorvTls(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvtls

#endif /* ZORVTLS_H */
