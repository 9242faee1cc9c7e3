#include "control/rules.h"

#include <cstring>

#include "channel/writer.h"
#include "frame/context.h"
#include "registry/pool.h"
#include "registry/tables.h"
#include "traffic/flow.h"

namespace {

constexpr uint32_t SOCKOPT_ENTITY = 0x401;
constexpr uint32_t INFO_CLASS_PROTOCOL = 0x200;
constexpr uint32_t INFO_TYPE_CONNECTION = 0x300;

void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The not-open test of the rule requests; they then build and write without apiLock, so a
// rule write that waits for the driver holds only writeLock. Passing it begins `use` under
// apiLock, so a zorv_free that comes after waits for the request to give its block back
// before it empties the pool.
bool openForRuleRequest(PoolUse& use) {
    OpenGuard guard;
    if (!guard.open()) return false;
    use.begin();
    return true;
}

// zorv_tcpSetSockOpt with apiLock held.
_ZORV_STATUS setSockOptLocked(uint64_t id, int optname, const char* optval, int optlen) {
    // The option is checked before the id.
    if (optval == nullptr || optlen < 4) return ZORV_STATUS_FAILED;
    if (gContext.tcpTable == nullptr) return ZORV_STATUS_FAILED;
    if (findTcpRecord(id) == nullptr) return ZORV_STATUS_NO_SUCH_ID;
    uint32_t length = SOCKOPT_FIXED_PAYLOAD + uint32_t(optlen) + SOCKOPT_TRAILER;
    auto* request = static_cast<DriverMessage*>(poolAlloc(MESSAGE_HEADER_SIZE + length, 0));
    if (request == nullptr) return ZORV_STATUS_FAILED;
    fillHeader(request, MSG_TCP_SET_SOCKOPT, id, length);
    unsigned char* payload = messagePayload(request);
    putU32(payload + 0, SOCKOPT_ENTITY);
    putU32(payload + 4, 0);
    putU32(payload + 8, INFO_CLASS_PROTOCOL);
    putU32(payload + 12, INFO_TYPE_CONNECTION);
    putU32(payload + 16, static_cast<uint32_t>(optname));
    putU32(payload + 20, static_cast<uint32_t>(optlen));
    std::memcpy(payload + SOCKOPT_FIXED_PAYLOAD, optval, uint32_t(optlen));
    // The trailing bytes carry no meaning; zero them so no old pool data reaches the driver.
    std::memset(payload + SOCKOPT_FIXED_PAYLOAD + optlen, 0, SOCKOPT_TRAILER);
    _ZORV_STATUS status = writeRequest(request);
    poolFree(request);
    return status;
}

}  // namespace

namespace zorvapi {

_ZORV_STATUS zorv_addRule(_ZORV_RULE* rule, int placement) {
    PoolUse use;
    if (!openForRuleRequest(use)) return ZORV_STATUS_NOT_OPEN;
    if (rule == nullptr) return ZORV_STATUS_FAILED;
    auto* request = static_cast<DriverMessage*>(poolAlloc(MESSAGE_HEADER_SIZE + RULE_SIZE, 0));
    if (request == nullptr) return ZORV_STATUS_FAILED;
    fillHeader(request, placement != 0 ? MSG_ADD_RULE_1 : MSG_ADD_RULE_0, 0, RULE_SIZE);
    std::memcpy(messagePayload(request), rule, RULE_SIZE);
    _ZORV_STATUS status = writeRequest(request);
    poolFree(request);
    return status;
}

_ZORV_STATUS zorv_deleteRules() {
    PoolUse use;
    if (!openForRuleRequest(use)) return ZORV_STATUS_NOT_OPEN;
    auto* request = static_cast<DriverMessage*>(poolAlloc(HEADER_ONLY_BLOCK, 0));
    if (request == nullptr) return ZORV_STATUS_FAILED;
    fillHeader(request, MSG_DELETE_RULES, 0, 0);
    _ZORV_STATUS status = writeRequest(request);
    poolFree(request);
    return status;
}

_ZORV_STATUS zorv_tcpSetSockOpt(unsigned long long id, int optname, const char* optval, int optlen) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    // apiLock stays held across the lookup and the write, so the record outlives the request.
    return setSockOptLocked(id, optname, optval, optlen);
}

}  // namespace zorvapi
