#include "channel/requests.h"

#include <cstring>

namespace {

// The fixed words of the socket-option record: TCP_REQUEST_SET_INFORMATION_EX's entity
// (CO_TL_ENTITY), instance, INFO_CLASS_PROTOCOL and INFO_TYPE_CONNECTION.
constexpr uint32_t SOCKOPT_ENTITY = 0x401;
constexpr uint32_t SOCKOPT_INSTANCE = 0;
constexpr uint32_t INFO_CLASS_PROTOCOL = 0x200;
constexpr uint32_t INFO_TYPE_CONNECTION = 0x300;

void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint32_t getU32(const unsigned char* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// optionsLength of a caller's options record (read unaligned), or 0 when there is none.
int32_t optionsLengthOf(const zorvapi::_ZORV_UDP_OPTIONS* options) {
    if (options == nullptr) return 0;
    return static_cast<int32_t>(getU32(reinterpret_cast<const unsigned char*>(options) + 4));
}

}  // namespace

void fillEmptyRequest(DriverMessage* message, uint32_t code, uint64_t id) {
    fillHeader(message, code, id, 0);
}

void fillTcpData(DriverMessage* message, uint32_t code, uint64_t id, const void* data, uint32_t length) {
    fillHeader(message, code, id, length);
    if (length == 0) return;
    if (data != nullptr)
        memcpy(messagePayload(message), data, length);
    else
        memset(messagePayload(message), 0, length);  // a reused block must not carry old data out
}

uint64_t udpDataSize(const zorvapi::_ZORV_UDP_OPTIONS* options, uint32_t dataLength) {
    int32_t optionsLength = optionsLengthOf(options);
    if (optionsLength < 0) return 0;
    uint64_t payload = uint64_t{UDP_FIXED_PAYLOAD} + uint32_t(optionsLength) + dataLength;
    if (payload > UINT32_MAX) return 0;
    return MESSAGE_HEADER_SIZE + payload;
}

void fillUdpData(DriverMessage* message, uint32_t code, uint64_t id,
                 const zorvapi::_ZORV_UDP_OPTIONS* options, const unsigned char* address,
                 const void* data, uint32_t dataLength) {
    uint32_t optionsLength = static_cast<uint32_t>(optionsLengthOf(options));
    unsigned char* payload = messagePayload(message);
    if (optionsLength == 0)
        memset(payload, 0, UDP_OPTIONS_HEADER);
    else
        memcpy(payload, options, UDP_OPTIONS_HEADER + optionsLength);
    unsigned char* slot = payload + UDP_OPTIONS_HEADER + optionsLength;
    uint32_t addressBytes = addressSlotBytes(address);
    memcpy(slot, address, addressBytes);
    memset(slot + addressBytes, 0, ADDRESS_SLOT_SIZE - addressBytes);
    if (dataLength > 0) memcpy(slot + ADDRESS_SLOT_SIZE, data, dataLength);
    fillHeader(message, code, id, UDP_FIXED_PAYLOAD + optionsLength + dataLength);
}

void fillRuleRequest(DriverMessage* message, const zorvapi::_ZORV_RULE* rule, int placement) {
    fillHeader(message, placement != 0 ? MSG_ADD_RULE_1 : MSG_ADD_RULE_0, 0, RULE_PAYLOAD);
    memcpy(messagePayload(message), rule, RULE_PAYLOAD);
}

void fillSockOpt(DriverMessage* message, uint64_t id, uint32_t optionName, const void* value,
                 uint32_t optionLength) {
    unsigned char* payload = messagePayload(message);
    putU32(payload + 0, SOCKOPT_ENTITY);
    putU32(payload + 4, SOCKOPT_INSTANCE);
    putU32(payload + 8, INFO_CLASS_PROTOCOL);
    putU32(payload + 12, INFO_TYPE_CONNECTION);
    putU32(payload + 16, optionName);
    putU32(payload + 20, optionLength);
    if (optionLength > 0) memcpy(payload + SOCKOPT_HEAD, value, optionLength);
    memset(payload + SOCKOPT_HEAD + optionLength, 0, SOCKOPT_TAIL);
    fillHeader(message, MSG_TCP_SET_SOCKOPT, id, SOCKOPT_HEAD + optionLength + SOCKOPT_TAIL);
}

void fillConnectAnswer(DriverMessage* answer, const DriverMessage* event, const unsigned char* record) {
    memcpy(answer, event, MESSAGE_HEADER_SIZE);
    memcpy(messagePayload(answer), record, event->length);
}

void fillAddressQuery(DriverMessage* query, uint64_t id) {
    fillHeader(query, 0, id, ADDRESS_SLOT_SIZE);
    memset(messagePayload(query), 0, ADDRESS_SLOT_SIZE);
}

void fillOwnerQuery(DriverMessage* query, uint64_t id, bool udp) {
    fillHeader(query, udp ? OWNER_KIND_UDP : OWNER_KIND_TCP, id, 0);
}

uint32_t addressSlotBytes(const unsigned char* address) {
    uint32_t family = uint32_t{address[0]} | uint32_t{address[1]} << 8;
    return family == uint32_t(ADDRESS_FAMILY_INET6) ? ADDRESS_SLOT_SIZE : 16;
}

UdpDataView readUdpData(DriverMessage* message) {
    UdpDataView view{false, nullptr, nullptr, nullptr, 0};
    uint32_t length = message->length;
    if (length < UDP_FIXED_PAYLOAD) return view;
    unsigned char* payload = messagePayload(message);
    int32_t optionsLength = static_cast<int32_t>(getU32(payload + 4));
    if (optionsLength < 0 || uint32_t(optionsLength) > length - UDP_FIXED_PAYLOAD) return view;
    view.valid = true;
    view.options = reinterpret_cast<zorvapi::_ZORV_UDP_OPTIONS*>(payload);
    view.address = payload + UDP_OPTIONS_HEADER + optionsLength;
    view.data = reinterpret_cast<const char*>(payload) + UDP_FIXED_PAYLOAD + optionsLength;
    view.dataLength = length - UDP_FIXED_PAYLOAD - uint32_t(optionsLength);
    return view;
}
