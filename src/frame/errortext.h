// Short English names of the Win32 error codes the library and the host stand-in meet, for
// reasons shown to people ("file not found (2)").
#pragma once

#include <string>

// "file not found (2)"; a code without a name gives "error 4711".
std::string win32ErrorText(unsigned long error);
