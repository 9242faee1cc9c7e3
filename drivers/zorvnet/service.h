// Configuration of zorvnet started as a service: read from
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>\Parameters.
#pragma once

#include <string>

#include "config.h"

namespace zorvnet {

// The device is "Ctrl" + name. False with a reason when the key or its pairs are unusable.
bool loadServiceConfig(const std::string& name, Config& config, std::string& error);

}  // namespace zorvnet
