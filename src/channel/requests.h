// The byte layouts of every request the library writes, and the reader of a UDP data event.
// Each builder fills a message whose storage the caller provides: at least the size its
// ...Size function returns (header included). Nothing here allocates.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "zorvapi.h"

// The pool block of every header-only request (suspend, resume, release, delete rules): the
// 16-byte header and one byte that is never written, so all of them share one size class.
constexpr uint32_t HEADER_ONLY_BLOCK = MESSAGE_HEADER_SIZE + 1;

// UDP payload before the data: the options' first 8 bytes (first word, optionsLength), the
// option bytes (optionsLength of them, between the two) and the 28-byte address slot.
constexpr uint32_t UDP_OPTIONS_HEADER = 8;
constexpr uint32_t UDP_FIXED_PAYLOAD = UDP_OPTIONS_HEADER + ADDRESS_SLOT_SIZE;  // 36

// The add-rule payload: the rule, byte for byte.
constexpr uint32_t RULE_PAYLOAD = sizeof(zorvapi::_ZORV_RULE);  // 83

// The socket-option payload: six u32 (entity, instance, class, type, option id, option
// length), the option bytes, and three bytes that carry no meaning and are sent as zero.
constexpr uint32_t SOCKOPT_HEAD = 24;
constexpr uint32_t SOCKOPT_TAIL = 3;

// The address query's buffer, in and out: the header and the 28-byte slot.
constexpr uint32_t ADDRESS_QUERY_SIZE = MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE;  // 44

// Header-only requests (suspend, resume, disable filtering, delete rules).
void fillEmptyRequest(DriverMessage* message, uint32_t code, uint64_t id);

// TCP data (codes 2 and 3): the header and `length` stream bytes; null `data` sends `length`
// zero bytes.
inline uint64_t tcpDataSize(uint32_t length) { return uint64_t{MESSAGE_HEADER_SIZE} + length; }
void fillTcpData(DriverMessage* message, uint32_t code, uint64_t id, const void* data, uint32_t length);

// UDP data (codes 10 and 11). `options` may be null; an options record with optionsLength 0
// carries nothing, not even its first field. Of `address` only the meaningful bytes are read
// (addressSlotBytes); the rest of the slot is sent as zero. udpDataSize returns 0 for an
// options record whose optionsLength is negative, or a size beyond 32 bits.
uint64_t udpDataSize(const zorvapi::_ZORV_UDP_OPTIONS* options, uint32_t dataLength);
void fillUdpData(DriverMessage* message, uint32_t code, uint64_t id,
                 const zorvapi::_ZORV_UDP_OPTIONS* options, const unsigned char* address,
                 const void* data, uint32_t dataLength);

// Rules (codes 16 and 17): MSG_ADD_RULE_1 when `placement` is non-zero, MSG_ADD_RULE_0 otherwise.
constexpr uint32_t ruleRequestSize() { return MESSAGE_HEADER_SIZE + RULE_PAYLOAD; }
void fillRuleRequest(DriverMessage* message, const zorvapi::_ZORV_RULE* rule, int placement);

// TCP socket option (code 23); its length is the option length + 27.
inline uint64_t sockOptSize(uint32_t optionLength) {
    return uint64_t{MESSAGE_HEADER_SIZE} + SOCKOPT_HEAD + optionLength + SOCKOPT_TAIL;
}
void fillSockOpt(DriverMessage* message, uint64_t id, uint32_t optionName, const void* value,
                 uint32_t optionLength);

// The answer to a connect request (codes 19 and 20): the event's own header, then `length`
// bytes of the record as the handler left it.
inline uint64_t connectAnswerSize(const DriverMessage* event) {
    return uint64_t{MESSAGE_HEADER_SIZE} + event->length;
}
void fillConnectAnswer(DriverMessage* answer, const DriverMessage* event, const unsigned char* record);

// The address query's buffer: code 0, the connection id, length 28 and a zero slot.
void fillAddressQuery(DriverMessage* query, uint64_t id);

// The owner query's input (a header) and its answer (the header and the record).
constexpr uint32_t OWNER_QUERY_INPUT_SIZE = MESSAGE_HEADER_SIZE;
constexpr uint32_t OWNER_QUERY_OUTPUT_SIZE = MESSAGE_HEADER_SIZE + OWNER_RECORD_SIZE;
void fillOwnerQuery(DriverMessage* query, uint64_t id, bool udp);

// Number of meaningful bytes in a 28-byte address slot: 28 for family 23, else 16.
uint32_t addressSlotBytes(const unsigned char* address);

// A UDP data event, read in place. `valid` is false when the payload cannot hold the
// options it claims, the address slot and a non-negative data length.
struct UdpDataView {
    bool valid;
    zorvapi::_ZORV_UDP_OPTIONS* options;  // the payload start
    const unsigned char* address;
    const char* data;
    uint32_t dataLength;
};
UdpDataView readUdpData(DriverMessage* message);
