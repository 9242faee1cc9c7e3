#include "channel/requests.h"
#include "channel/writer.h"
#include "connections/pool.h"
#include "connections/tables.h"
#include "frame/context.h"

namespace {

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
    const uint32_t length = static_cast<uint32_t>(optlen);
    return writePooledRequest(sockOptSize(length), [&](DriverMessage* request) {
        fillSockOpt(request, id, static_cast<uint32_t>(optname), optval, length);
    });
}

}  // namespace

namespace zorvapi {

_ZORV_STATUS zorv_addRule(_ZORV_RULE* rule, int placement) {
    PoolUse use;
    if (!openForRuleRequest(use)) return ZORV_STATUS_NOT_OPEN;
    if (rule == nullptr) return ZORV_STATUS_FAILED;
    return writePooledRequest(ruleRequestSize(),
                              [&](DriverMessage* request) { fillRuleRequest(request, rule, placement); });
}

_ZORV_STATUS zorv_deleteRules() {
    PoolUse use;
    if (!openForRuleRequest(use)) return ZORV_STATUS_NOT_OPEN;
    return writeEmptyRequest(MSG_DELETE_RULES, 0);
}

_ZORV_STATUS zorv_tcpSetSockOpt(unsigned long long id, int optname, const char* optval, int optlen) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    // apiLock stays held across the lookup and the write, so the record outlives the request.
    return setSockOptLocked(id, optname, optval, optlen);
}

}  // namespace zorvapi
