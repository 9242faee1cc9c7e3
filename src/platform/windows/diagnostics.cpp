#include "platform/diagnostics.h"

// The Win32 error says it all on Windows.
std::string platformFailureDetail(unsigned long, const char*) { return std::string(); }
