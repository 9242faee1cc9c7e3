#include "traffic/flow.h"

#include "channel/writer.h"
#include "frame/context.h"

namespace {

template <class Record>
_ZORV_STATUS setFlow(Record* record, bool suspend, uint32_t suspendCode, uint32_t resumeCode) {
    // Both state tables use the same value for flowSuspended.
    static_assert(TcpState::flowSuspended == UdpState::flowSuspended, "shared bit");
    AutoLock lock(&gContext.apiLock);
    bool suspended = (record->state & TcpState::flowSuspended) != 0;
    if (suspended == suspend) return ZORV_STATUS_OK;

    _ZORV_STATUS status = writeEmptyRequest(suspend ? suspendCode : resumeCode, record->entry.id);
    if (status == ZORV_STATUS_OK) {
        if (suspend)
            record->state |= TcpState::flowSuspended;
        else
            record->state &= ~TcpState::flowSuspended;
    }
    return status;
}

template <class Record>
bool overLimit(const Record* record) {
    return record->sendBytes > FLOW_LIMIT || record->receiveBytes > FLOW_LIMIT;
}

// The setters' shared body; apiLock is held and the record exists.
template <class Record, class SetFlow>
_ZORV_STATUS setConnectionState(Record* record, int suspended, uint32_t userBit, SetFlow setFlowFor) {
    bool requested = (suspended & 1) != 0;
    if (requested == ((record->state & userBit) != 0)) return ZORV_STATUS_OK;
    // The wish stays recorded even when the request fails; applyRequestedFlow carries it out.
    if (requested)
        record->state |= userBit;
    else
        record->state &= ~userBit;
    return setFlowFor(record, requested);
}

}  // namespace

_ZORV_STATUS setTcpFlow(TcpRecord* record, bool suspend) {
    return setFlow(record, suspend, MSG_TCP_SUSPEND, MSG_TCP_RESUME);
}

_ZORV_STATUS setUdpFlow(UdpRecord* record, bool suspend) {
    return setFlow(record, suspend, MSG_UDP_SUSPEND, MSG_UDP_RESUME);
}

void applyBackPressure(TcpRecord* record) {
    if (overLimit(record)) setTcpFlow(record, true);
}

void applyBackPressure(UdpRecord* record) {
    if (overLimit(record)) setUdpFlow(record, true);
}

void restoreRequestedFlow(TcpRecord* record) {
    if (!overLimit(record)) setTcpFlow(record, (record->state & TcpState::userSuspended) != 0);
}

void restoreRequestedFlow(UdpRecord* record) {
    if (!overLimit(record)) setUdpFlow(record, (record->state & UdpState::userSuspended) != 0);
}

namespace zorvapi {

_ZORV_STATUS zorv_tcpSetConnectionState(unsigned long long id, int suspended) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    if (gContext.tcpTable == nullptr) return ZORV_STATUS_FAILED;
    TcpRecord* record = findTcpRecord(id);
    if (record == nullptr) return ZORV_STATUS_NO_SUCH_ID;
    return setConnectionState(record, suspended, TcpState::userSuspended, setTcpFlow);
}

_ZORV_STATUS zorv_udpSetConnectionState(unsigned long long id, int suspended) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    if (gContext.udpTable == nullptr) return ZORV_STATUS_FAILED;
    UdpRecord* record = findUdpRecord(id);
    if (record == nullptr) return ZORV_STATUS_NO_SUCH_ID;
    return setConnectionState(record, suspended, UdpState::userSuspended, setUdpFlow);
}

}  // namespace zorvapi
