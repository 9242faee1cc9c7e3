// Tells the service manager that started zorvnet how it is doing (READY=1 once the device and
// the rules are in place, STOPPING=1 on the way out): systemd's notification socket, named by
// $NOTIFY_SOCKET, through libsystemd's sd_notify. Does nothing when zorvnet was built without
// libsystemd or was not started with a notification socket.
#pragma once

#include <string>

namespace zorvnet {

// True when this build sends notifications at all.
extern const bool notifiesServiceManager;

void notifyServiceManager(const std::string& state);

}  // namespace zorvnet
