#include "platform/linux/spin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorvhost {

namespace spin {
std::atomic<int64_t> lastTrafficMicros{0};
}

namespace {

unsigned readSpinBound() {
    const char* text = getenv("ZORV_LINK_SPIN_US");
    if (text == nullptr || *text == '\0') return LINK_SPIN_DEFAULT_US;
    errno = 0;
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    // A value that is not a plain number keeps the default; the bound is capped at 10 ms.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return LINK_SPIN_DEFAULT_US;
    return value > 10000 ? 10000u : unsigned(value);
}

// A switch that is on unless it is 0.
bool readSwitch(const char* name) {
    const char* text = getenv(name);
    return text == nullptr || strcmp(text, "0") != 0;
}

// Read at load, before any thread of the library runs.
const unsigned spinBound = readSpinBound();
const bool sharedRings = readSwitch("ZORV_LINK_SHARED_RINGS");
const bool postedWrites = readSwitch("ZORV_LINK_POSTED_WRITES");

}  // namespace

unsigned linkSpinMicros() { return spinBound; }
bool linkSharedRings() { return sharedRings; }
bool linkPostedWrites() { return postedWrites; }

}  // namespace zorvhost
