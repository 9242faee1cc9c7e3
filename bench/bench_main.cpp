// The main of the internal benchmarks: the connection tables (lists, id tables) and the block
// pool are set up once for the whole run, as zorv_init sets them up, and torn down at the end.
#include <benchmark/benchmark.h>

#include "connections/pool.h"
#include "connections/tables.h"
#include "frame/context.h"

int main(int argc, char** argv) {
    {
        AutoLock lock(&gContext.apiLock);
        listInit(&gContext.pendingDisableList);
        listInit(&gContext.udpRecordList);
        listInit(&gContext.tcpRecordList);
        gContext.tcpTable = allocateIdTable();
        gContext.udpTable = allocateIdTable();
        if (gContext.tcpTable == nullptr || gContext.udpTable == nullptr) return 1;
        poolInit();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        AutoLock lock(&gContext.apiLock);
        gContext.handler = nullptr;
        while (!listEmpty(&gContext.tcpRecordList)) destroyTcpRecord(tcpRecordOfLink(gContext.tcpRecordList.next));
        freeIdTable(gContext.tcpTable);
        freeIdTable(gContext.udpTable);
        gContext.tcpTable = nullptr;
        gContext.udpTable = nullptr;
        poolDestroy();
    }
    return 0;
}
