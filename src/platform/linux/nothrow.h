// Win32 calls fail with an error code, as on Windows; they never throw. Every entry point of
// the stand-in that allocates or starts a thread runs its body through failOnThrow, so that a
// failed allocation (std::bad_alloc) or a thread the system will not start (std::system_error)
// becomes the call's failure value with ERROR_NOT_ENOUGH_MEMORY, and a caller holding a lock
// around the call never leaves by an exception.
#pragma once

#include "platform/linux/win32.h"

namespace zorvhost {

template <class Result, class Body>
Result failOnThrow(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

}  // namespace zorvhost
