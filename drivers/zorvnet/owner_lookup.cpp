#include "owner_lookup.h"

#include "transparent.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace zorvnet {

SocketOwner OwnerSource::socketOf(const OwnerQuestion& question) {
    switch (question.kind) {
    case OwnerQuestion::TcpConnection: return findTcpSocket(question.local, question.remote);
    case OwnerQuestion::TcpListener: return findTcpListener(question.local);
    case OwnerQuestion::UdpSocket: return findUdpSocket(question.local);
    }
    return SocketOwner{};
}

OwnerLookups::OwnerLookups(Clock& clock, std::function<void(size_t)> answered, OwnerSource* source,
                           LookupFailures* failures, size_t consumers)
    : clock_(clock), answered_(std::move(answered)), failures_(failures),
      answers_(new Answers[std::max<size_t>(consumers, 1)]), consumers_(std::max<size_t>(consumers, 1)) {
    if (!source) {
        own_ = std::make_unique<OwnerSource>([this] { return clock_.nowMs(); });
        source = own_.get();
    }
    source_ = source;
}

bool OwnerLookups::start(std::string& error) {
    try {
        quick_ = std::thread([this] { runQuick(); });
        thorough_ = std::thread([this] { runThorough(); });
    } catch (const std::system_error& e) {
        error = e.what();
        stop();
        return false;
    }
    return true;
}

void OwnerLookups::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cancel_.store(true, std::memory_order_relaxed);
    source_->cancel();
    quickWake_.notify_one();
    thoroughWake_.notify_one();
    if (quick_.joinable()) quick_.join();
    if (thorough_.joinable()) thorough_.join();
}

void OwnerLookups::ask(const OwnerQuestion& question) {
    if (question.consumer >= consumers_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        questions_.push_back(question);
    }
    quickWake_.notify_one();
}

bool OwnerLookups::take(OwnerAnswer& answer, size_t consumer) {
    return answers_[consumer].quick.pop(answer) || answers_[consumer].thorough.pop(answer);
}

void OwnerLookups::answer(const OwnerQuestion& question, const SocketOwner& socket, pid_t pid, bool thorough) {
    Answers& to = answers_[question.consumer];
    (thorough ? to.thorough : to.quick).push(OwnerAnswer{question.id, source_->describe(socket, pid > 0 ? pid : 0, thorough)});
    answered_(question.consumer);
}

bool OwnerLookups::takeTurn(ByUser& queues, uint32_t& last, Pending& out) {
    if (queues.empty()) return false;
    auto turn = queues.upper_bound(last);
    if (turn == queues.end()) turn = queues.begin();
    last = turn->first;
    out = std::move(turn->second.front());
    turn->second.pop_front();
    if (turn->second.empty()) queues.erase(turn);
    return true;
}

void OwnerLookups::runQuick() {
    pthread_setname_np(pthread_self(), "zorvnet-owner");  // as ps, top and perf show them
    for (;;) {
        std::deque<OwnerQuestion> fresh;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            quickWake_.wait(lock, [this] { return stopping_ || !questions_.empty() || !quickByUser_.empty(); });
            if (stopping_) return;
            fresh.swap(questions_);
        }
        // Every new question's socket first (one diagnostics exchange each), so that each is
        // queued under its user before any lookup runs.
        for (const OwnerQuestion& question : fresh) {
            if (cancel_.load(std::memory_order_relaxed)) return;
            if (clock_.nowMs() >= question.deadlineMs || (question.onlyLocal && !isLocalAddress(question.local))) {
                answer(question, SocketOwner{}, 0, false);
                continue;
            }
            SocketOwner socket = source_->socketOf(question);
            if (failures_) failures_->note(socket.error, "the owner is reported as process 0");
            if (socket.inode == 0)
                answer(question, socket, 0, false);
            else
                quickByUser_[socket.uid].push_back(Pending{question, socket});
        }
        Pending next;
        if (!takeTurn(quickByUser_, lastQuickUser_, next)) continue;
        uint64_t now = clock_.nowMs();
        pid_t pid = 0;
        if (now < next.question.deadlineMs) {
            LookupBudget budget{QUICK_DESCRIPTORS, std::min(next.question.deadlineMs, now + QUICK_MS), &cancel_};
            if (!source_->quickOwner(next.socket, budget, pid)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    slowByUser_[next.socket.uid].push_back(std::move(next));
                }
                thoroughWake_.notify_one();
                continue;
            }
        }
        if (cancel_.load(std::memory_order_relaxed)) return;
        answer(next.question, next.socket, pid, false);
    }
}

void OwnerLookups::runThorough() {
    pthread_setname_np(pthread_self(), "zorvnet-owner2");
    for (;;) {
        Pending next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            thoroughWake_.wait(lock, [this] { return stopping_ || !slowByUser_.empty(); });
            if (stopping_) return;
            takeTurn(slowByUser_, lastSlowUser_, next);
        }
        uint64_t now = clock_.nowMs();
        pid_t pid = 0;
        if (now < next.question.deadlineMs) {
            LookupBudget budget{THOROUGH_DESCRIPTORS, std::min(next.question.deadlineMs, now + THOROUGH_MS), &cancel_};
            pid = source_->thoroughOwner(next.socket, budget);
        }
        if (cancel_.load(std::memory_order_relaxed)) return;
        answer(next.question, next.socket, pid, true);
    }
}

}  // namespace zorvnet
