// Service registration, with what it did for the caller that must undo it.
#pragma once

#include "zorvapi.h"

#include <string>

struct Registration {
    bool created = false;          // the service did not exist and was created by this call
    unsigned long startError = 0;  // the Win32 error of the failed start, 0 when it started
    std::string imagePath;         // the image a created service names
};

// zorv_registerDriver, telling what happened in `registration` (may be null).
_ZORV_STATUS registerDriverService(const char* driverName, Registration* registration);
