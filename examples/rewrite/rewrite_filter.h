// A filter that changes data: it replaces every occurrence of one word in the data a TCP
// connection receives (the responses, toward the local application) and passes everything
// else through unchanged, like PassThroughFilter.
//
// The word is matched across the chunks the driver delivers: up to (word length - 1) bytes at
// the end of a chunk that could begin the word are held back until the next chunk, or until
// the end of the stream, so a word split between two events is still replaced.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "passthrough/passthrough_filter.h"

class RewriteFilter : public PassThroughFilter {
public:
    RewriteFilter(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

    std::atomic<unsigned long long> replacements{0};

    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        bytesIn += static_cast<unsigned long long>(len);
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string& pending = held_[id];
            if (len == 0) {  // end of stream: what was held back goes out as it is
                out.swap(pending);
                held_.erase(id);
            } else {
                pending.append(buf, static_cast<size_t>(len));
                out = rewrite(pending);
            }
        }
        if (!out.empty()) zorvapi::zorv_tcpPostReceive(id, out.data(), static_cast<int>(out.size()));
        if (len == 0) zorvapi::zorv_tcpPostReceive(id, nullptr, 0);
    }

    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(id);
    }

private:
    // Replaces whole occurrences in `pending` and returns what can go out now; keeps in
    // `pending` the tail that may still grow into the word.
    std::string rewrite(std::string& pending) {
        std::string out;
        size_t at = 0;
        for (size_t found; !from_.empty() && (found = pending.find(from_, at)) != std::string::npos;) {
            out.append(pending, at, found - at).append(to_);
            at = found + from_.size();
            ++replacements;
        }
        size_t keep = 0;
        for (size_t n = from_.empty() ? 0 : from_.size() - 1; n > 0; --n) {
            if (pending.size() - at >= n && pending.compare(pending.size() - n, n, from_, 0, n) == 0) {
                keep = n;
                break;
            }
        }
        out.append(pending, at, pending.size() - at - keep);
        pending.erase(0, pending.size() - keep);
        return out;
    }

    const std::string from_;
    const std::string to_;
    std::mutex mutex_;
    std::map<unsigned long long, std::string> held_;
};
