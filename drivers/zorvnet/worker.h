// A thread of the driver's that runs what the loop hands it, one job after another: work that
// may wait (a program to run, a dump of the kernel's sockets) so that it never holds up the
// relaying. The loop only hands jobs over; it never waits for one.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zorvnet {

class Worker {
public:
    Worker() = default;
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread, named `name` (at most 15 characters) as ps and top show it; false
    // (with the reason in `error`) when it cannot.
    bool start(const char* name, std::string& error) {
        try {
            thread_ = std::thread([this, name] {
                pthread_setname_np(pthread_self(), name);
                run();
            });
        } catch (const std::system_error& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    // Ends the thread once the job it runs returns; jobs not begun are dropped. Idempotent.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // Queues `job`; false once stopping (or never started).
    bool post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || !thread_.joinable()) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zorvnet
