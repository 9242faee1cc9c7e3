// Event batches from the driver through a real zorv_init ... zorv_free: the reader's batch
// walk and the dispatch of every message, with the scripted handler calling back into the
// exports from its callbacks. Every input must leave the heap as it found it.
//
// Input: one byte of driver behaviour, a script of handler actions, then up to four batches,
// each handed to one read. See fuzz/seeds.py for the layout.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "platform/testhooks.h"
#include "scripted_handler.h"

using namespace zorvapi;

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

zorvtest::WriteRule writeRule(uint8_t choice) {
    switch (choice & 3) {
        case 0: return zorvtest::WriteRule::accept();
        case 1: return zorvtest::WriteRule::acceptZero();
        case 2: return zorvtest::WriteRule::fail(31);
        default: return zorvtest::WriteRule::acceptLater();
    }
}

zorvtest::AddressAnswer addressAnswer(uint8_t choice) {
    zorvtest::AddressAnswer answer;
    switch (choice & 3) {
        case 1: answer.mode = zorvtest::AddressAnswer::NoBytes; break;
        case 2: answer.mode = zorvtest::AddressAnswer::Fail; answer.error = 31; break;
        default: answer.mode = zorvtest::AddressAnswer::Fill; answer.address[0] = 2; break;
    }
    return answer;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_events: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvtest::TempHostRoot root;  // for the whole run, removed at exit
    if (!root.ok()) fail("no host root");
    zorvHostSetVirtualTime(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t behaviour = input.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> script = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());

    const long heapAtStart = zorvHostHeapLiveBlocks();
    const unsigned int timeoutBefore = zorv_setTCPTimeout(7200000);
    {
        zorvtest::DriverDouble driver("CtrlFuzz");
        if (!driver.serving()) fail("driver double does not serve");
        driver.setWriteRule(writeRule(behaviour));
        driver.setAddressAnswer(addressAnswer(behaviour >> 2));
        driver.setReadsPendFirst((behaviour & 0x10) != 0);

        zorvfuzz::ScriptedHandler handler("Fuzz", std::move(script));
        if (zorv_init("Fuzz", &handler) != ZORV_STATUS_OK) fail("zorv_init failed");
        for (size_t batch = 1; batch <= 4 && input.remaining_bytes() > 0; ++batch) {
            const uint8_t minutes = input.ConsumeIntegral<uint8_t>();
            std::vector<unsigned char> bytes = input.ConsumeBytes<unsigned char>(
                input.ConsumeIntegralInRange<uint32_t>(0, zorvtest::BATCH_LIMIT));
            // The time between batches drives the idle sweep.
            zorvHostAdvanceTime(minutes * 60000u);
            driver.queueBatch(bytes);
            // The reader asks for the next batch once it has dispatched this one, swept and
            // run the pending releases.
            if (!driver.waitForReadsReceived(batch + 1, WAIT_LIMIT)) fail("the reader did not read again");
        }
        zorv_free();
        if (zorv_getConnCount() != 4294967293u) fail("still open after zorv_free");
    }
    zorv_setTCPTimeout(timeoutBefore);
    if (zorvHostHeapLiveBlocks() != heapAtStart) fail("heap blocks left after zorv_free");
    return 0;
}
