#include "frame/errortext.h"

namespace {

struct ErrorName {
    unsigned long code;
    const char* text;
};

// Numbers as the Win32 documentation gives them; the platform headers are not needed here.
const ErrorName kNames[] = {
    {0, "success"},
    {1, "invalid function"},
    {2, "file not found"},
    {3, "path not found"},
    {5, "access denied"},
    {6, "invalid handle"},
    {8, "not enough memory"},
    {13, "invalid data"},
    {14, "out of memory"},
    {32, "in use by another process (sharing violation)"},
    {50, "not supported"},
    {87, "invalid parameter"},
    {122, "buffer too small"},
    {123, "invalid name"},
    {193, "not an executable image"},
    {234, "more data"},
    {259, "no more items"},
    {577, "the driver's signature cannot be verified"},
    {995, "operation aborted"},
    {996, "I/O incomplete"},
    {997, "I/O pending"},
    {1009, "registry file damaged"},
    {1010, "invalid registry key"},
    {1011, "cannot open registry key"},
    {1012, "cannot read registry key"},
    {1013, "cannot write registry key"},
    {1052, "invalid service control"},
    {1053, "the driver did not start in time"},
    {1056, "already running"},
    {1058, "service disabled"},
    {1060, "no such service"},
    {1062, "service not running"},
    {1067, "the driver process ended"},
    {1072, "service marked for deletion"},
    {1073, "service exists"},
    {1114, "driver initialization failed"},
    {1167, "device not connected"},
    {1168, "not found"},
    {1275, "the driver is blocked from loading"},
};

}  // namespace

std::string win32ErrorText(unsigned long error) {
    for (const ErrorName& name : kNames)
        if (name.code == error) return std::string(name.text) + " (" + std::to_string(error) + ")";
    return "error " + std::to_string(error);
}
