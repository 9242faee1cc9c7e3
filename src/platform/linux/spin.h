// Bounded busy-polling before sleeping, on the waits of the device link's hot path: an issuing
// call waiting for its reply, the device's receiver, and event waits (the reader's read and the
// writer's completion). A reply that comes within the bound is then taken without the two
// thread wake-ups of sleeping and being woken. Spinning happens only while link traffic is
// recent (a datagram within the last LINK_RECENT_TRAFFIC_US), so an idle process sleeps at
// once and uses no CPU, and only at wait sites where it has been paying (SpinGate).
//
// The bound is $ZORV_LINK_SPIN_US in microseconds, read once when the library loads; 0 turns
// spinning off. The default comes from bench/link_bench.cpp (BENCHMARKS.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zorvhost {

constexpr unsigned LINK_SPIN_DEFAULT_US = 50;
constexpr int64_t LINK_RECENT_TRAFFIC_US = 2000;

// The configured bound in microseconds (0: never spin).
unsigned linkSpinMicros();
// Whether opens offer the driver the shared rings ($ZORV_LINK_SHARED_RINGS=0 turns them off);
// read with the bound.
bool linkSharedRings();
// Whether an open that asks for the rings also asks for posted writes
// ($ZORV_LINK_POSTED_WRITES=0 turns them off); read with the bound.
bool linkPostedWrites();

namespace spin {

using Clock = std::chrono::steady_clock;

inline int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Microseconds since the clock's epoch of the last datagram on any device link; relaxed, as
// it only steers whether to spin.
extern std::atomic<int64_t> lastTrafficMicros;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace spin

// A datagram went out or came in.
inline void noteLinkTraffic() { spin::lastTrafficMicros.store(spin::nowMicros(), std::memory_order_relaxed); }

enum class Spun { Ready, TimedOut, NotTried };

// Polls `ready` until it returns true or the bound has passed; NotTried at once when spinning
// is off or no traffic is recent.
template <class Ready>
Spun spinFor(Ready ready) {
    const unsigned bound = linkSpinMicros();
    if (bound == 0) return Spun::NotTried;
    const int64_t start = spin::nowMicros();
    if (start - spin::lastTrafficMicros.load(std::memory_order_relaxed) > LINK_RECENT_TRAFFIC_US) return Spun::NotTried;
    for (unsigned round = 0;; ++round) {
        if (ready()) return Spun::Ready;
        spin::cpuRelax();
        // The clock is read every few rounds: it costs more than a relax.
        if ((round & 15) == 15 && spin::nowMicros() - start >= int64_t(bound)) return Spun::TimedOut;
    }
}

// One wait site's spinning, adapted to how it pays: a spin that ran out without its datagram or
// event makes the site skip spinning for its next waits, twice as many after each further miss
// (at most 64); a spin that succeeds resets that. A wait whose awaited change rarely comes
// within the bound therefore sleeps at once and leaves the CPU to the thread it waits for. One
// gate per thread and site (thread_local): no sharing, no lock.
class SpinGate {
public:
    template <class Ready>
    bool spin(Ready ready) {
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        Spun spun = spinFor(ready);
        if (spun == Spun::Ready) {
            penalty_ = 0;
            return true;
        }
        if (spun == Spun::TimedOut) {
            penalty_ = penalty_ == 0 ? 1 : (penalty_ >= 32 ? 64 : penalty_ * 2);
            skip_ = penalty_;
        }
        return false;
    }

private:
    unsigned skip_ = 0;
    unsigned penalty_ = 0;
};

}  // namespace zorvhost
