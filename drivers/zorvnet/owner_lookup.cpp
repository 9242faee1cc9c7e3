#include "owner_lookup.h"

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

OwnerLookups::OwnerLookups(Clock& clock, std::function<void()> answered, OwnerSource* source)
    : clock_(clock), answered_(std::move(answered)) {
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        questions_.push_back(question);
    }
    quickWake_.notify_one();
}

bool OwnerLookups::take(OwnerAnswer& answer) { return quickAnswers_.pop(answer) || thoroughAnswers_.pop(answer); }

void OwnerLookups::answer(Handoff<OwnerAnswer>& to, uint64_t id, pid_t pid) {
    to.push(OwnerAnswer{id, pid > 0 ? uint32_t(pid) : 0u});
    answered_();
}

void OwnerLookups::runQuick() {
    for (;;) {
        std::deque<OwnerQuestion> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            quickWake_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
            if (stopping_) return;
            batch.swap(questions_);
        }
        for (const OwnerQuestion& question : batch) {
            if (cancel_.load(std::memory_order_relaxed)) return;
            uint64_t now = clock_.nowMs();
            if (now >= question.deadlineMs) {
                answer(quickAnswers_, question.id, 0);
                continue;
            }
            SocketOwner socket = source_->socketOf(question);
            LookupBudget budget{QUICK_DESCRIPTORS, std::min(question.deadlineMs, now + QUICK_MS), &cancel_};
            pid_t pid = 0;
            if (socket.inode == 0 || source_->quickOwner(socket, budget, pid)) {
                answer(quickAnswers_, question.id, pid);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slowByUid_[socket.uid].push_back(Slow{question, socket});
            }
            thoroughWake_.notify_one();
        }
    }
}

void OwnerLookups::runThorough() {
    for (;;) {
        Slow next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            thoroughWake_.wait(lock, [this] { return stopping_ || !slowByUid_.empty(); });
            if (stopping_) return;
            // The next user after the one taken last, so each user's lookups take turns.
            auto turn = slowByUid_.upper_bound(lastUid_);
            if (turn == slowByUid_.end()) turn = slowByUid_.begin();
            lastUid_ = turn->first;
            next = std::move(turn->second.front());
            turn->second.pop_front();
            if (turn->second.empty()) slowByUid_.erase(turn);
        }
        uint64_t now = clock_.nowMs();
        pid_t pid = 0;
        if (now < next.question.deadlineMs) {
            LookupBudget budget{THOROUGH_DESCRIPTORS, std::min(next.question.deadlineMs, now + THOROUGH_MS), &cancel_};
            pid = source_->thoroughOwner(next.socket, budget);
        }
        if (cancel_.load(std::memory_order_relaxed)) return;
        answer(thoroughAnswers_, next.question.id, pid);
    }
}

}  // namespace zorvnet
