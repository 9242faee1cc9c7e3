// The public face of zorvnet's event loop; the parts behind it are in driver_impl.h.
#include "driver.h"

#include <unistd.h>

#include <algorithm>

#include "driver_impl.h"

namespace zorvnet {

LinkServer::~LinkServer() {
    if (openedDevice != 0) shared.sessionEnded(openedDevice);  // its ring goes with it
    for (auto& [serial, device] : devices) close(device.fd);
    if (listenFd >= 0) {
        close(listenFd);
        if (bound) unlink(devicePath.c_str());
    }
    if (epollFd >= 0) close(epollFd);
}

Relay::~Relay() {
    stopHelpers();
    for (auto& [id, conn] : tcp) closeTcp(conn);
    for (auto& [id, endpoint] : udp) closeFd(endpoint.sock);
    for (Listener& listener : listeners) closeFd(listener.fd);
    // The namespace is let go only once the rules are out: a zorvnet that takes it next must
    // not have its own rules removed by this one.
    netRules.remove();
    transparentHold.release();
    if (gatedFd >= 0) close(gatedFd);
    if (epollFd >= 0) close(epollFd);
}

Driver::Driver(Config config, std::string devicePath, Clock* clock, OwnerSource* owners)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(devicePath), clock, owners)) {}

Driver::~Driver() = default;

bool Driver::start(std::string& error) { return impl_->start(error); }

const std::vector<Address>& Driver::listenAddresses() const { return impl_->relays[0]->listenAddresses; }

uint32_t Driver::maxConnections() const { return impl_->config.maxConnections; }

void Driver::run() { impl_->run(); }

size_t Driver::queuedEventBytes() const { return impl_->shared.library.eventBytes.load(std::memory_order_acquire); }

size_t Driver::largestHeldBytes() const {
    size_t largest = 0;
    for (const auto& relay : impl_->relays) largest = std::max(largest, relay->publishedHeldPeak.load(std::memory_order_acquire));
    return largest;
}

uint32_t Driver::relayThreads() const { return uint32_t(impl_->relays.size()); }

void Driver::stop() { impl_->shared.stop(); }

void Driver::wake() { impl_->shared.wakeAll(); }

}  // namespace zorvnet
