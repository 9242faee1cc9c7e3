// zorvdump's handler: passes everything through, like PassThroughFilter, and shows what passed:
// every connection and datagram as packets in a capture, and, when asked, one line per
// connection as it opens and as it closes.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "passthrough/passthrough_filter.h"
#include "zorvapi_owner.h"

// Which connections to show: those with an end that has the address, the port, or both.
struct EndpointMatch {
    zorvcapture::Endpoint address;
    bool hasAddress = false;
    bool hasPort = false;

    // A port (80), an address (127.0.0.1, ::1) or both (127.0.0.1:80, [::1]:80).
    bool parse(const std::string& text);
    bool matches(const zorvcapture::Endpoint& e) const {
        return (!hasAddress || (e.v6 == address.v6 && e.ip == address.ip)) && (!hasPort || e.port == address.port);
    }
};

class DumpFilter : public PassThroughFilter {
public:
    // `capture` and `live` may each be null (nothing captured, no lines).
    DumpFilter(zorvcapture::Capture* capture, std::FILE* live, std::vector<EndpointMatch> matches)
        : capture_(capture), live_(live), matches_(std::move(matches)) {}

    // The name of process `pid` ("unknown" for 0 or a process that is gone).
    static std::string programName(unsigned pid);
    // The owner as the driver captured it ("uid 1000 curl /usr/bin/curl"), its pid in `pid`;
    // programName(pid) when the driver does not tell.
    static std::string ownerText(unsigned long long id, bool udp, unsigned& pid);

    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override;
    void onTcpReceive(unsigned long long id, const char* buf, int len) override;
    void onTcpSend(unsigned long long id, const char* buf, int len) override;
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override;
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override;
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override;

    // With TLS decrypted in front of the filter (zorvtls.h): its posts go through `post`, the
    // client's leg of a decrypted connection is captured as it is on the wire (`tlsWire`, from
    // the component's client tap) in place of the plaintext, and the secrets go into the
    // capture before the packets they open (`tlsSecret`, one key-log line).
    using Post = std::function<_ZORV_STATUS(unsigned long long id, const char* buf, int len, bool send)>;
    void postThrough(Post post) { post_ = std::move(post); }
    void tlsWire(unsigned long long id, bool outbound, const char* data, size_t size);
    void tlsSecret(const std::string& line);

    // At the end of the session, once the reader thread has ended: each UDP socket still open
    // gets its close line (the driver closes one only after its idle timeout). TCP connections
    // still open were released and go on unwatched: they get none.
    void closeRemaining();

protected:
    _ZORV_STATUS postSend(unsigned long long id, const char* buf, int len) override {
        return post_ ? post_(id, buf, len, true) : PassThroughFilter::postSend(id, buf, len);
    }
    _ZORV_STATUS postReceive(unsigned long long id, const char* buf, int len) override {
        return post_ ? post_(id, buf, len, false) : PassThroughFilter::postReceive(id, buf, len);
    }

private:
    struct Shown {
        bool tcp = true;
        zorvcapture::Endpoint local, remote;
        bool hasRemote = false;  // UDP: the first peer shown
        unsigned pid = 0;
        std::string program;
        std::chrono::steady_clock::time_point opened;
        unsigned long long out = 0, in = 0;
        bool shownOpen = false;
    };
    bool wanted(const zorvcapture::Endpoint& a, const zorvcapture::Endpoint& b) const;
    std::string owner(const Shown& s) const { return "pid " + std::to_string(s.pid) + " " + s.program; }
    void line(const char* what, const Shown& s, bool closing);
    void tcpData(unsigned long long id, bool outbound, const char* buf, int len);
    void udpData(unsigned long long id, bool outbound, const unsigned char* remoteAddress, const char* buf, int len);

    zorvcapture::Capture* capture_;
    std::FILE* live_;
    std::vector<EndpointMatch> matches_;
    Post post_;
    // Touched only on the reader thread (closeRemaining: after it ended).
    std::map<unsigned long long, Shown> tcp_, udp_;
    std::set<unsigned long long> wired_;  // captured from the TLS tap
};
