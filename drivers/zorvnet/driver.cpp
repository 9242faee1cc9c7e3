// The public face of zorvnet's event loop; the loop itself is Driver::Impl (driver_impl.h).
#include "driver.h"

#include <unistd.h>

#include "driver_impl.h"

namespace zorvnet {

Driver::Impl::~Impl() {
    stopHelpers();
    for (auto& [id, conn] : tcp) closeTcp(conn);
    for (auto& [id, endpoint] : udp) closeFd(endpoint.sock);
    for (auto& [serial, device] : devices) close(device.fd);
    for (Listener& listener : listeners) closeFd(listener.fd);
    if (deviceListenFd >= 0) {
        closeFd(deviceListenFd);
        if (deviceBound) unlink(devicePath.c_str());
    }
    // The namespace is let go only once the rules are out: a zorvnet that takes it next must
    // not have its own rules removed by this one.
    netRules.remove();
    transparentHold.release();
    if (linkEpollFd >= 0) close(linkEpollFd);
    if (gatedFd >= 0) close(gatedFd);
    if (epollFd >= 0) close(epollFd);
}

Driver::Driver(Config config, std::string devicePath, Clock* clock, OwnerSource* owners)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(devicePath), clock, owners)) {}

Driver::~Driver() = default;

bool Driver::start(std::string& error) { return impl_->start(error); }

const std::vector<Address>& Driver::listenAddresses() const { return impl_->listenAddresses; }

uint32_t Driver::maxConnections() const { return impl_->config.maxConnections; }

void Driver::run() { impl_->run(); }

size_t Driver::queuedEventBytes() const { return impl_->publishedEventBytes.load(std::memory_order_acquire); }

size_t Driver::largestHeldBytes() const { return impl_->publishedHeldPeak.load(std::memory_order_acquire); }

void Driver::stop() {
    impl_->stopping.store(true, std::memory_order_release);
    impl_->loopWake.ring();
    impl_->linkWake.ring();
}

void Driver::wake() { impl_->loopWake.ring(); }

}  // namespace zorvnet
