// What the platform can add to a failure reason: where a device or a driver image lives, why
// the host refuses access, which process has a device open, what a driver that did not start
// said. Windows has nothing to add beyond the Win32 error.
#pragma once

#include <string>

// `subject` is a device path ("\\.\Ctrlx"), a driver image path as a service names it
// ("system32\drivers\x.sys"), or null. Empty, or text that begins with ", ".
std::string platformFailureDetail(unsigned long error, const char* subject);

// Whether the driver image a service names ("system32\drivers\x.sys", relative to the system
// root) is there. True when that cannot be told.
bool platformDriverImageExists(const char* imagePath);
