// The example programs run until SIGINT or SIGTERM. The two signals stay blocked except inside
// wait()'s sigsuspend, so one that comes before the wait begins is not missed.
#pragma once

#include <csignal>
#include <signal.h>

class StopSignals {
public:
    StopSignals() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, &previous_);
        std::signal(SIGINT, request);
        std::signal(SIGTERM, request);
    }
    void wait() {
        while (!requested()) sigsuspend(&previous_);
    }

private:
    static void request(int) { requested() = 1; }
    static volatile std::sig_atomic_t& requested() {
        static volatile std::sig_atomic_t flag = 0;
        return flag;
    }
    sigset_t previous_;
};
