#include "wire.h"

#include <algorithm>
#include <cstring>

namespace zorvtest {

void putU16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}
void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void putU64(unsigned char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint16_t getU16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t getU32(const unsigned char* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
uint64_t getU64(const unsigned char* at) { return uint64_t{getU32(at)} | uint64_t{getU32(at + 4)} << 32; }

Bytes rawMessage(uint32_t code, uint64_t id, uint32_t claimedLength, const Bytes& payload) {
    // Sized once and copied into: mingw's g++ 12 warns falsely on an insert after the header.
    Bytes out(HEADER_BYTES + payload.size());
    putU32(out.data(), code);
    putU64(out.data() + 4, id);
    putU32(out.data() + 12, claimedLength);
    std::copy(payload.begin(), payload.end(), out.begin() + HEADER_BYTES);
    return out;
}

Bytes message(uint32_t code, uint64_t id, const Bytes& payload) {
    return rawMessage(code, id, static_cast<uint32_t>(payload.size()), payload);
}

Bytes batch(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const Bytes& one : messages) out.insert(out.end(), one.begin(), one.end());
    return out;
}

Address ipv4Address(uint32_t hostOrderIp, uint16_t port) {
    Address slot{};
    putU16(slot.data(), 2);
    slot[2] = static_cast<unsigned char>(port >> 8);
    slot[3] = static_cast<unsigned char>(port);
    for (int i = 0; i < 4; ++i) slot[4 + i] = static_cast<unsigned char>(hostOrderIp >> (24 - 8 * i));
    return slot;
}

Address ipv6Address(const std::array<unsigned char, 16>& ip, uint16_t port) {
    Address slot{};
    putU16(slot.data(), 23);
    slot[2] = static_cast<unsigned char>(port >> 8);
    slot[3] = static_cast<unsigned char>(port);
    memcpy(slot.data() + 8, ip.data(), 16);
    putU32(slot.data() + 24, 0);  // scope id
    return slot;
}

namespace {

template <class Record>
Bytes recordBytes(const Record& record) {
    Bytes out(sizeof record);
    memcpy(out.data(), &record, sizeof record);
    return out;
}

Bytes text(const std::string& data) { return Bytes(data.begin(), data.end()); }

Bytes udpData(uint32_t code, uint64_t id, const Address& remote, const std::string& data,
              uint32_t optionFlags, const Bytes& options) {
    Bytes payload(8);
    putU32(payload.data(), optionFlags);
    putU32(payload.data() + 4, static_cast<uint32_t>(options.size()));
    payload.insert(payload.end(), options.begin(), options.end());
    payload.insert(payload.end(), remote.begin(), remote.end());
    payload.insert(payload.end(), data.begin(), data.end());
    return message(code, id, payload);
}

}  // namespace

Bytes ownerRecord(uint32_t uid, uint32_t processId, const std::string& name, const std::string& exe) {
    Bytes record(OWNER_RECORD_BYTES, 0);
    putU32(record.data(), uid);
    putU32(record.data() + 4, processId);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 63), record.begin() + 8);
    std::copy_n(exe.begin(), std::min<size_t>(exe.size(), 4095), record.begin() + 72);
    return record;
}

zorvapi::_ZORV_TCP_CONNECTION filteredConnection() {
    zorvapi::_ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = zorvapi::ZORV_FILTER;
    connection.ipFamily = 2;
    return connection;
}
Bytes tcpConnected(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION& c) {
    return message(TCP_CONNECTED, id, recordBytes(c));
}
Bytes tcpClosed(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION& c) {
    return message(TCP_CLOSED, id, recordBytes(c));
}
Bytes tcpReceive(uint64_t id, const std::string& data) { return message(TCP_RECEIVE, id, text(data)); }
Bytes tcpSend(uint64_t id, const std::string& data) { return message(TCP_SEND, id, text(data)); }
Bytes tcpCanReceive(uint64_t id) { return message(TCP_CAN_RECEIVE, id); }
Bytes tcpCanSend(uint64_t id) { return message(TCP_CAN_SEND, id); }
Bytes tcpConnectRequest(uint64_t id, const zorvapi::_ZORV_TCP_CONNECT_REQUEST& r) {
    return message(TCP_CONNECT_REQUEST, id, recordBytes(r));
}
Bytes udpCreated(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT& e) {
    return message(UDP_CREATED, id, recordBytes(e));
}
Bytes udpClosed(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT& e) {
    return message(UDP_CLOSED, id, recordBytes(e));
}
Bytes udpReceive(uint64_t id, const Address& remote, const std::string& data, uint32_t optionFlags,
                 const Bytes& options) {
    return udpData(UDP_RECEIVE, id, remote, data, optionFlags, options);
}
Bytes udpSend(uint64_t id, const Address& remote, const std::string& data, uint32_t optionFlags,
              const Bytes& options) {
    return udpData(UDP_SEND, id, remote, data, optionFlags, options);
}
Bytes udpCanReceive(uint64_t id) { return message(UDP_CAN_RECEIVE, id); }
Bytes udpCanSend(uint64_t id) { return message(UDP_CAN_SEND, id); }
Bytes udpConnectRequest(uint64_t id, const zorvapi::_ZORV_UDP_CONNECT_REQUEST& r) {
    return message(UDP_CONNECT_REQUEST, id, recordBytes(r));
}

Decoded decodeRequest(const Bytes& raw) {
    Decoded out;
    if (raw.size() < HEADER_BYTES) return out;
    out.code = getU32(raw.data());
    out.id = getU64(raw.data() + 4);
    out.length = getU32(raw.data() + 12);
    if (raw.size() - HEADER_BYTES != out.length) return out;
    out.valid = true;
    out.payload.assign(raw.begin() + HEADER_BYTES, raw.end());
    const unsigned char* p = out.payload.data();
    const size_t n = out.payload.size();

    if ((out.code == UDP_RECEIVE || out.code == UDP_SEND) && n >= 8) {
        out.udpFlags = getU32(p);
        out.udpOptionsLength = static_cast<int32_t>(getU32(p + 4));
        if (out.udpOptionsLength >= 0 && n >= 36 + size_t(out.udpOptionsLength)) {
            size_t l = size_t(out.udpOptionsLength);
            out.udpValid = true;
            out.udpOptions.assign(p + 8, p + 8 + l);
            memcpy(out.udpAddress.data(), p + 8 + l, 28);
            out.udpData.assign(reinterpret_cast<const char*>(p) + 36 + l, n - 36 - l);
        }
    }
    if (out.code == TCP_SET_SOCKOPT && n >= 27) {
        out.entity = getU32(p);
        out.instance = getU32(p + 4);
        out.infoClass = getU32(p + 8);
        out.infoType = getU32(p + 12);
        out.optionName = getU32(p + 16);
        out.bufferSize = getU32(p + 20);
        if (out.bufferSize == n - 27) {
            out.sockOptValid = true;
            out.optionValue.assign(p + 24, p + 24 + out.bufferSize);
        }
    }
    if ((out.code == ADD_RULE_1 || out.code == ADD_RULE_0) && n == sizeof(zorvapi::_ZORV_RULE)) {
        out.ruleValid = true;
        memcpy(&out.rule, p, n);
    }
    return out;
}

DecodedQuery decodeAddressQuery(const Bytes& raw) {
    DecodedQuery out;
    if (raw.size() != 44) return out;
    out.id = getU64(raw.data() + 4);
    bool zero = true;
    for (size_t i = 16; i < 44; ++i) zero = zero && raw[i] == 0;
    out.valid = getU32(raw.data()) == 0 && getU32(raw.data() + 12) == 28 && zero;
    return out;
}

}  // namespace zorvtest
