// Built without libsystemd: no notifications (a unit then starts zorvnet as Type=exec).
#include "notify.h"

namespace zorvnet {

const bool notifiesServiceManager = false;

void notifyServiceManager(const std::string&) {}

}  // namespace zorvnet
