// What zorvnet's two threads hand each other: a queue with one producer and one consumer that
// neither side ever waits on, and the wake-up of a consumer that went to sleep.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace zorvnet {

// Unbounded first-in first-out queue for exactly one producing and one consuming thread. push
// and pop are a few instructions and an allocation; nothing is locked. What bounds the queue is
// the producer's own limit (the event queue's, the replies').
template <class T>
class Handoff {
public:
    Handoff() : head_(new Node), tail_(head_) {}
    ~Handoff() {
        while (head_) {
            Node* next = head_->next.load(std::memory_order_relaxed);
            delete head_;
            head_ = next;
        }
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Producer only.
    void push(T value) {
        Node* node = new Node;
        node->value = std::move(value);
        // Sequentially consistent, as is empty(): with the Waker's flag, also sequentially
        // consistent, either the producer sees the consumer's intent to sleep or the consumer
        // sees the new value.
        tail_->next.store(node, std::memory_order_seq_cst);
        tail_ = node;
    }

    // Consumer only.
    bool pop(T& out) {
        Node* next = head_->next.load(std::memory_order_acquire);
        if (!next) return false;
        out = std::move(next->value);
        delete head_;  // the old sentinel; `next` becomes the new one
        head_ = next;
        return true;
    }
    bool empty() const { return head_->next.load(std::memory_order_seq_cst) == nullptr; }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        T value{};
    };
    Node* head_;  // consumer's: the sentinel before the first value
    Node* tail_;  // producer's: the last node
};

// A consumer's wake-up: an eventfd in its epoll set, written only when the consumer said it is
// about to sleep, so a producer of a busy consumer makes no system call.
class Waker {
public:
    Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() {
        if (fd_ >= 0) ::close(fd_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    int fd() const { return fd_; }

    // Consumer, before a wait that may sleep: true when it may sleep, false when `pending()`
    // found work after the intent to sleep was published (a producer that looked earlier did not
    // see it and will not write). `pending` must read what it checks sequentially consistently.
    template <class Pending>
    bool maySleep(Pending pending) {
        asleep_.store(true, std::memory_order_seq_cst);
        if (pending()) {
            asleep_.store(false, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    // Consumer, after the wait that followed maySleep().
    void awake() { asleep_.store(false, std::memory_order_relaxed); }
    // Consumer, when its wait reported the descriptor readable.
    void drain() {
        uint64_t value;
        while (::read(fd_, &value, sizeof value) > 0) {
        }
    }

    // Producer, after it queued something: wakes the consumer if it is asleep or about to be.
    // What it queued must have been stored sequentially consistently.
    void notify() {
        if (asleep_.load(std::memory_order_seq_cst) && asleep_.exchange(false)) ring();
    }
    // Wakes the consumer whatever it does (stopping, a moved clock).
    void ring() {
        uint64_t one = 1;
        ssize_t ignored = ::write(fd_, &one, sizeof one);
        (void)ignored;
    }

private:
    int fd_;
    std::atomic<bool> asleep_{false};
};

}  // namespace zorvnet
