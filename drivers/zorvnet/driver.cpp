// The public face of zorvnet's event loop; the parts behind it are in driver_impl.h.
#include "driver.h"

#include <unistd.h>

#include "driver_impl.h"

namespace zorvnet {

LinkServer::~LinkServer() {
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

const std::vector<Address>& Driver::listenAddresses() const { return impl_->relay.listenAddresses; }

uint32_t Driver::maxConnections() const { return impl_->config.maxConnections; }

void Driver::run() { impl_->run(); }

size_t Driver::queuedEventBytes() const { return impl_->relay.publishedEventBytes.load(std::memory_order_acquire); }

size_t Driver::largestHeldBytes() const { return impl_->relay.publishedHeldPeak.load(std::memory_order_acquire); }

void Driver::stop() {
    impl_->shared.stopping.store(true, std::memory_order_release);
    impl_->shared.loopWake.ring();
    impl_->shared.linkWake.ring();
}

void Driver::wake() { impl_->shared.loopWake.ring(); }

}  // namespace zorvnet
