// Who owns a connection: the driver's answer to the owner query, for an id the library knows.
#include <cstring>

#include "channel/writer.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "zorvapi_owner.h"

static_assert(sizeof(zorvapi_owner) == OWNER_RECORD_SIZE, "the owner record");
static_assert(offsetof(zorvapi_owner, name) == 8 && offsetof(zorvapi_owner, exe) == 72, "the owner record");

extern "C" ZORVAPI_C_API zorvapi_status zorvapi_queryOwner(unsigned long long id, int isUdp, zorvapi_owner* owner) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    if (owner == nullptr) return ZORV_STATUS_FAILED;
    const bool udp = isUdp != 0;
    const bool asking = gContext.askingKind == (udp ? OWNER_KIND_UDP : OWNER_KIND_TCP) && gContext.askingId == id;
    const bool known = udp ? findUdpRecord(id) != nullptr : findTcpRecord(id) != nullptr;
    if (!known && !asking) return ZORV_STATUS_NO_SUCH_ID;
    unsigned char record[OWNER_RECORD_SIZE];
    _ZORV_STATUS status = queryConnectionOwner(id, udp, record);
    if (status != ZORV_STATUS_OK) return status;
    std::memcpy(owner, record, sizeof record);
    // The strings end inside their fields whatever the driver sent.
    owner->name[sizeof owner->name - 1] = '\0';
    owner->exe[sizeof owner->exe - 1] = '\0';
    return ZORV_STATUS_OK;
}
