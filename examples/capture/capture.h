// Filtered traffic as packets: each TCP connection becomes a clean TCP stream (handshake, data
// segments whose sequence numbers follow the bytes of each direction, FIN at each direction's
// end), each UDP datagram one UDP packet, with synthesized IPv4 or IPv6 headers carrying the
// connection's real addresses and ports, written to a pcapng file.
//
// Not thread-safe by itself: zorvdump feeds it from the reader thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "pcapng_writer.h"

namespace zorvcapture {

struct Endpoint {
    bool v6 = false;
    std::array<unsigned char, 16> ip{};  // IPv4 in the first 4 bytes; network order
    uint16_t port = 0;                   // host order

    std::string text() const;  // 127.0.0.1:80, [::1]:80
};

// From a 28-byte Windows socket-address slot: family 2 (IPv4) or 23 (IPv6), port and address in
// network order. Any other family reads as 0.0.0.0:0.
Endpoint endpointFromSlot(const unsigned char* slot);
// From text: 127.0.0.1, ::1, 127.0.0.1:80, [::1]:80. False when it is none of these.
bool parseAddress(const std::string& text, Endpoint& address, bool* hasPort);

class Capture {
public:
    explicit Capture(PcapngWriter& out) : out_(out) {}

    // The handshake, from the side that connected; `comment` goes on its first packet.
    void tcpOpen(uint64_t id, const Endpoint& local, const Endpoint& remote, bool localConnected,
                 const std::string& comment);
    // Bytes of one direction (outbound: local to remote). Length 0 ends that direction (FIN).
    void tcpData(uint64_t id, bool outbound, const char* data, size_t length);
    // The directions not ended yet end now; the connection is forgotten.
    void tcpClose(uint64_t id);

    // One datagram; `comment` goes on the first packet of the endpoint `id`.
    void udpDatagram(uint64_t id, const Endpoint& local, const Endpoint& remote, bool outbound, const char* data,
                     size_t length, const std::string& comment);
    void udpClose(uint64_t id) { commentedUdp_.erase(id); }

    // TLS key-log lines for the packets that follow (a Decryption Secrets Block).
    void secrets(const std::string& keyLog) { out_.secrets(keyLog); }

    // Payload bytes per synthesized TCP segment.
    static constexpr size_t SEGMENT_BYTES = 32768;

private:
    struct Side {
        uint32_t next = 0;  // sequence number of the next byte
        bool ended = false;
    };
    struct Stream {
        Endpoint local, remote;
        Side out, in;  // out: local to remote
        bool lastFinOutbound = false;
    };
    void tcpPacket(Stream& stream, bool outbound, uint8_t flags, const char* data, size_t length,
                   const std::string& comment = std::string());
    void write(const Endpoint& from, const Endpoint& to, uint8_t protocol, const std::vector<unsigned char>& segment,
               uint32_t originalLength, const std::string& comment);

    PcapngWriter& out_;
    std::map<uint64_t, Stream> streams_;
    std::set<uint64_t> commentedUdp_;
    uint16_t ipId_ = 1;
};

}  // namespace zorvcapture
