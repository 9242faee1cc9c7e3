#include "capture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>

namespace zorvcapture {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;
constexpr uint8_t TCP = 6, UDP = 17;
constexpr uint16_t WINDOWS_AF_INET = 2, WINDOWS_AF_INET6 = 23;
constexpr size_t IP4_HEADER = 20, IP6_HEADER = 40, TCP_HEADER = 20, UDP_HEADER = 8;

void be16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
}
void be32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The Internet checksum's running sum over 16-bit big-endian words.
uint32_t sum(const unsigned char* data, size_t length, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) acc += uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2) acc += uint32_t(data[length - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// An IPv4 address as IPv4-mapped IPv6, for a connection whose two ends differ in family.
Endpoint asV6(const Endpoint& e) {
    if (e.v6) return e;
    Endpoint mapped = e;
    mapped.v6 = true;
    mapped.ip = {};
    mapped.ip[10] = mapped.ip[11] = 0xFF;
    std::memcpy(mapped.ip.data() + 12, e.ip.data(), 4);
    return mapped;
}

uint64_t nowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Each direction's first sequence number, from the connection id: distinct per connection and
// per side, the same on every run.
uint32_t initialSequence(uint64_t id, bool outbound) {
    uint64_t x = (id + (outbound ? 0x9E3779B97F4A7C15ull : 0xC2B2AE3D27D4EB4Full)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(x >> 32);
}

}  // namespace

std::string Endpoint::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
    return (v6 ? "[" + std::string(buffer) + "]" : std::string(buffer)) + ":" + std::to_string(port);
}

Endpoint endpointFromSlot(const unsigned char* slot) {
    Endpoint e;
    uint16_t family = static_cast<uint16_t>(slot[0] | slot[1] << 8);
    if (family != WINDOWS_AF_INET && family != WINDOWS_AF_INET6) return e;
    e.v6 = family == WINDOWS_AF_INET6;
    e.port = static_cast<uint16_t>(slot[2] << 8 | slot[3]);
    if (e.v6)
        std::memcpy(e.ip.data(), slot + 8, 16);
    else
        std::memcpy(e.ip.data(), slot + 4, 4);
    return e;
}

bool parseAddress(const std::string& text, Endpoint& address, bool* hasPort) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
    }
    Endpoint parsed;
    if (inet_pton(AF_INET, host.c_str(), parsed.ip.data()) == 1) {
        parsed.v6 = false;
    } else if (inet_pton(AF_INET6, host.c_str(), parsed.ip.data()) == 1) {
        parsed.v6 = true;
    } else {
        return false;
    }
    *hasPort = !port.empty();
    if (*hasPort) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long value = std::stoul(port);
        if (value > 65535) return false;
        parsed.port = static_cast<uint16_t>(value);
    }
    address = parsed;
    return true;
}

void Capture::write(const Endpoint& fromIn, const Endpoint& toIn, uint8_t protocol, const Bytes& segment,
                    uint32_t originalLength, const std::string& comment) {
    bool v6 = fromIn.v6 || toIn.v6;
    Endpoint from = v6 ? asV6(fromIn) : fromIn, to = v6 ? asV6(toIn) : toIn;
    size_t header = v6 ? IP6_HEADER : IP4_HEADER;
    Bytes packet(header);
    // The transport checksum covers a pseudo-header of the addresses, protocol and length.
    uint32_t pseudo = 0;
    if (v6) {
        be32(packet.data(), 0x60000000);
        be16(packet.data() + 4, static_cast<uint16_t>(segment.size()));
        packet[6] = protocol;
        packet[7] = 64;
        std::memcpy(packet.data() + 8, from.ip.data(), 16);
        std::memcpy(packet.data() + 24, to.ip.data(), 16);
        pseudo = sum(packet.data() + 8, 32) + static_cast<uint32_t>(segment.size()) + protocol;
    } else {
        packet[0] = 0x45;
        be16(packet.data() + 2, static_cast<uint16_t>(IP4_HEADER + segment.size()));
        be16(packet.data() + 4, ipId_++);
        be16(packet.data() + 6, 0x4000);  // don't fragment
        packet[8] = 64;
        packet[9] = protocol;
        std::memcpy(packet.data() + 12, from.ip.data(), 4);
        std::memcpy(packet.data() + 16, to.ip.data(), 4);
        be16(packet.data() + 10, fold(sum(packet.data(), IP4_HEADER)));
        pseudo = sum(packet.data() + 12, 8) + static_cast<uint32_t>(segment.size()) + protocol;
    }
    size_t checksumAt = header + (protocol == TCP ? 16 : 6);
    packet.insert(packet.end(), segment.begin(), segment.end());
    uint16_t checksum = fold(sum(packet.data() + header, segment.size(), pseudo));
    if (protocol == UDP && checksum == 0) checksum = 0xFFFF;  // 0 means "no checksum" for UDP
    be16(packet.data() + checksumAt, checksum);
    out_.packet(nowMicros(), packet, static_cast<uint32_t>(header + originalLength), comment);
}

void Capture::tcpPacket(Stream& stream, bool outbound, uint8_t flags, const char* data, size_t length,
                        const std::string& comment) {
    Side& side = outbound ? stream.out : stream.in;
    Side& other = outbound ? stream.in : stream.out;
    Bytes segment(TCP_HEADER + length);
    const Endpoint& from = outbound ? stream.local : stream.remote;
    const Endpoint& to = outbound ? stream.remote : stream.local;
    be16(segment.data(), from.port);
    be16(segment.data() + 2, to.port);
    be32(segment.data() + 4, side.next);
    be32(segment.data() + 8, (flags & ACK) ? other.next : 0);
    segment[12] = (TCP_HEADER / 4) << 4;
    segment[13] = flags;
    be16(segment.data() + 14, 65535);
    if (length) std::memcpy(segment.data() + TCP_HEADER, data, length);
    side.next += static_cast<uint32_t>(length) + ((flags & (SYN | FIN)) ? 1 : 0);
    write(from, to, TCP, segment, static_cast<uint32_t>(segment.size()), comment);
}

void Capture::tcpOpen(uint64_t id, const Endpoint& local, const Endpoint& remote, bool localConnected,
                      const std::string& comment) {
    Stream& stream = streams_[id];
    stream = Stream{local, remote, {initialSequence(id, true), false}, {initialSequence(id, false), false}};
    tcpPacket(stream, localConnected, SYN, nullptr, 0, comment);
    tcpPacket(stream, !localConnected, SYN | ACK, nullptr, 0);
    tcpPacket(stream, localConnected, ACK, nullptr, 0);
}

void Capture::tcpData(uint64_t id, bool outbound, const char* data, size_t length) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    Stream& stream = found->second;
    Side& side = outbound ? stream.out : stream.in;
    if (side.ended) return;  // nothing follows a FIN in a clean stream
    if (length == 0) {
        tcpPacket(stream, outbound, FIN | ACK, nullptr, 0);
        side.ended = true;
        stream.lastFinOutbound = outbound;
        return;
    }
    for (size_t at = 0; at < length; at += SEGMENT_BYTES) {
        size_t piece = length - at < SEGMENT_BYTES ? length - at : SEGMENT_BYTES;
        tcpPacket(stream, outbound, PSH | ACK, data + at, piece);
    }
}

void Capture::tcpClose(uint64_t id) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    Stream& stream = found->second;
    for (bool outbound : {true, false})
        if (!(outbound ? stream.out : stream.in).ended) tcpData(id, outbound, nullptr, 0);
    // The last FIN acknowledged by the other side.
    tcpPacket(stream, !stream.lastFinOutbound, ACK, nullptr, 0);
    streams_.erase(found);
}

void Capture::udpDatagram(uint64_t id, const Endpoint& local, const Endpoint& remote, bool outbound, const char* data,
                          size_t length, const std::string& comment) {
    // A datagram longer than one IP packet can hold is captured cut to fit.
    bool v6 = local.v6 || remote.v6;
    size_t room = 65535 - UDP_HEADER - (v6 ? 0 : IP4_HEADER);
    size_t kept = length < room ? length : room;
    Bytes segment(UDP_HEADER + kept);
    const Endpoint& from = outbound ? local : remote;
    const Endpoint& to = outbound ? remote : local;
    be16(segment.data(), from.port);
    be16(segment.data() + 2, to.port);
    be16(segment.data() + 4, static_cast<uint16_t>(segment.size()));
    if (kept) std::memcpy(segment.data() + UDP_HEADER, data, kept);
    bool first = commentedUdp_.insert(id).second;
    write(from, to, UDP, segment, static_cast<uint32_t>(UDP_HEADER + length), first ? comment : std::string());
}

}  // namespace zorvcapture
