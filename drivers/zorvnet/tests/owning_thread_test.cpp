// Each part of the driver's state belongs to one thread while it runs: a call into it from any
// other thread stops the program at once, naming the call, instead of racing on the state.
#include "harness.h"

#include "driver_impl.h"

namespace {

TEST(OwningThread, ACallFromAThreadOtherThanTheOwnersAbortsNamingIt) {
    if (!zorvnet::OwningThread::checked) GTEST_SKIP() << "the owning thread is checked in debug and sanitizer builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zorvnet::Config config;
    zorvnet::Handoffs shared(2);
    zorvnet::Relay relay(config, shared, 1, nullptr, nullptr);
    zorvnet::LinkServer link(config, shared, "/nonexistent/Ctrlzorvnet");
    std::thread owner([&] {
        relay.owningThread.enter();
        link.owningThread.enter();
    });
    owner.join();
    EXPECT_DEATH(relay.deliver(), "Relay::deliver called from a thread other than the one that owns it");
    EXPECT_DEATH(link.reapDevices(), "LinkServer::reapDevices called from a thread other than the one that owns it");
    // Let go by its thread, a part is anyone's again (start, the destructor).
    relay.owningThread.leave();
    link.owningThread.leave();
    relay.deliver();
    link.reapDevices();
}

}  // namespace
