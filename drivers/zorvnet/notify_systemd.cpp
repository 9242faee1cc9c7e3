#include <systemd/sd-daemon.h>

#include "notify.h"

namespace zorvnet {

const bool notifiesServiceManager = true;

void notifyServiceManager(const std::string& state) {
    // Failures are not the driver's: without a listening manager it serves all the same.
    (void)sd_notify(0, state.c_str());
}

}  // namespace zorvnet
