#include "service.h"

namespace zorvnet {

bool loadServiceConfig(const std::string& name, Config& config, std::string& error) {
    (void)config;
    // The registry stand-in is not part of this build yet; a service start fails clearly.
    error = "service " + name + ": reading the Parameters key is not supported in this build";
    return false;
}

}  // namespace zorvnet
