// A filter that changes data: it replaces every occurrence of one word in the data a TCP
// connection receives (the responses, toward the local application) and passes everything
// else through unchanged, like PassThroughFilter.
//
// HTTP/1.x responses stay intact although the replacement may be longer or shorter than the
// word: bodies are sent with their Content-Length or chunk sizes adjusted (http_rewrite.h).
// Other streams are rewritten as plain bytes, but for HTTP/2 (its client preface seen on the
// requests), whose frames pass unchanged. Words split between two events are replaced too.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "passthrough/passthrough_filter.h"
#include "rewrite/http_rewrite.h"

class RewriteFilter : public PassThroughFilter {
public:
    RewriteFilter(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

    std::atomic<unsigned long long> replacements{0};

    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection(id).requests.feed(std::string(buf, static_cast<size_t>(len)));
        }
        PassThroughFilter::onTcpSend(id, buf, len);
    }

    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        bytesIn += static_cast<unsigned long long>(len);
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Connection& c = connection(id);
            unsigned long long replaced = 0;
            if (len == 0) {  // end of stream: what was held back goes out as it is
                out = c.responses.finish();
                connections_.erase(id);
            } else if (c.requests.http2()) {  // HTTP/2 frames pass unchanged
                out = c.responses.finish() + std::string(buf, static_cast<size_t>(len));
            } else {
                out = c.responses.feed(std::string(buf, static_cast<size_t>(len)), c.requests, replaced);
            }
            replacements += replaced;
        }
        if (!out.empty()) postReceive(id, out.data(), static_cast<int>(out.size()));
        if (len == 0) postReceive(id, nullptr, 0);
    }

    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(id);
    }

private:
    struct Connection {
        Connection(const std::string& from, const std::string& to) : responses(from, to) {}
        zorvexample::RequestWatcher requests;
        zorvexample::HttpResponseRewriter responses;
    };

    Connection& connection(unsigned long long id) {
        auto it = connections_.find(id);
        if (it == connections_.end()) it = connections_.emplace(id, Connection(from_, to_)).first;
        return it->second;
    }

    const std::string from_;
    const std::string to_;
    std::mutex mutex_;
    std::map<unsigned long long, Connection> connections_;
};
