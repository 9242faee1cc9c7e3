// Word replacement in one direction of a TCP stream that keeps HTTP/1.x responses intact.
//
// A replacement of another length changes the size of what it rewrites, so an HTTP body cannot
// simply be rewritten in passing: its Content-Length, or its chunk sizes, would no longer fit
// and the client would cut the body or wait for bytes that never come. Here:
//   - a body with Content-Length is collected whole, rewritten, and sent with the new length
//     (bodies over `MAX_BUFFERED_BODY` pass unchanged instead of being held in memory);
//   - a chunked body is rewritten chunk by chunk and sent with new chunk sizes;
//   - responses without a body (HEAD, 1xx, 204, 304) and all header blocks pass unchanged;
//   - a body that runs to the end of the stream, and any stream that is not HTTP, is rewritten
//     as plain bytes.
// Words split between two pieces of the stream are found all the same: the bytes that could
// begin the word are held back until the next piece.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace zorvexample {

// Plain replacement with the held-back tail.
class StreamReplacer {
public:
    StreamReplacer(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

    // Replaces whole occurrences in held + data; returns what may go out now.
    std::string feed(const std::string& data, unsigned long long& replacements) {
        held_ += data;
        std::string out;
        size_t at = 0;
        for (size_t found; !from_.empty() && (found = held_.find(from_, at)) != std::string::npos;) {
            out.append(held_, at, found - at).append(to_);
            at = found + from_.size();
            ++replacements;
        }
        size_t keep = 0;
        for (size_t n = from_.empty() ? 0 : from_.size() - 1; n > 0; --n) {
            if (held_.size() - at >= n && held_.compare(held_.size() - n, n, from_, 0, n) == 0) {
                keep = n;
                break;
            }
        }
        out.append(held_, at, held_.size() - at - keep);
        held_.erase(0, held_.size() - keep);
        return out;
    }
    // What was held back, as it is.
    std::string flush() {
        std::string out;
        out.swap(held_);
        return out;
    }

private:
    std::string from_;
    std::string to_;
    std::string held_;
};

// The requests of one connection, watched only for what the responses' framing needs: which
// of them asked with HEAD (its response carries no body).
class RequestWatcher {
public:
    void feed(const std::string& data) {
        if (lost_) return;
        if (!seenStart_) {
            static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
            start_ += data.substr(0, preface.size() - std::min(start_.size(), preface.size()));
            size_t n = std::min(start_.size(), preface.size());
            if (start_.compare(0, n, preface, 0, n) != 0) {
                seenStart_ = true;
            } else if (n == preface.size()) {
                seenStart_ = http2_ = lost_ = true;
                return;
            }
        }
        buffer_ += data;
        for (;;) {
            if (bodyLeft_ > 0) {
                size_t n = size_t(std::min<unsigned long long>(bodyLeft_, buffer_.size()));
                buffer_.erase(0, n);
                bodyLeft_ -= n;
                if (bodyLeft_ > 0) return;
            }
            size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buffer_.size() > MAX_HEADER_BLOCK) lost_ = true;
                return;
            }
            std::string head = buffer_.substr(0, end + 2);
            buffer_.erase(0, end + 4);
            heads_.push_back(head.compare(0, 5, "HEAD ") == 0);
            if (!headerValue(head, "transfer-encoding").empty()) {
                lost_ = true;  // chunked request bodies are not followed
                return;
            }
            bodyLeft_ = std::strtoull(headerValue(head, "content-length").c_str(), nullptr, 10);
        }
    }
    // Whether the oldest request not yet answered was a HEAD; false once the requests could
    // not be followed.
    bool nextIsHead() {
        if (heads_.empty()) return false;
        bool head = heads_.front();
        heads_.pop_front();
        return head;
    }

    // Whether the requests began with the HTTP/2 client preface.
    bool http2() const { return http2_; }

    static constexpr size_t MAX_HEADER_BLOCK = 65536;

    // The value of header `name` (lower case) in a header block, trimmed; empty when absent.
    static std::string headerValue(const std::string& head, const char* name) {
        size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            size_t start = at + 2;
            size_t end = head.find("\r\n", start);
            if (end == std::string::npos) end = head.size();
            size_t colon = head.find(':', start);
            if (colon != std::string::npos && colon < end) {
                std::string field = head.substr(start, colon - start);
                for (char& c : field) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (field == name) {
                    size_t v = head.find_first_not_of(" \t", colon + 1);
                    size_t e = head.find_last_not_of(" \t", end - 1);
                    return v == std::string::npos || v > e ? std::string() : head.substr(v, e - v + 1);
                }
            }
            at = end;
        }
        return std::string();
    }

private:
    std::string buffer_;
    unsigned long long bodyLeft_ = 0;
    std::deque<bool> heads_;
    bool lost_ = false;
    std::string start_;       // the first bytes, until they tell HTTP/2 from the rest
    bool seenStart_ = false;
    bool http2_ = false;
};

class HttpResponseRewriter {
public:
    HttpResponseRewriter(const std::string& from, const std::string& to) : stream_(from, to) {}

    static constexpr size_t MAX_BUFFERED_BODY = 16u << 20;

    // Bytes of the response stream in; bytes to pass on out.
    std::string feed(const std::string& data, RequestWatcher& requests, unsigned long long& replacements) {
        buffer_ += data;
        std::string out;
        while (step(out, requests, replacements)) {
        }
        return out;
    }

    // The end of the stream: whatever is still held goes out as it is.
    std::string finish() {
        std::string out = (state_ == State::FixedBody ? head_ : std::string()) + stream_.flush() + buffer_;
        buffer_.clear();
        return out;
    }

private:
    enum class State { Start, Headers, FixedBody, PassBody, ChunkSize, ChunkData, ChunkEnd, Trailer, Plain };

    // One step of the framing; false when it needs more bytes.
    bool step(std::string& out, RequestWatcher& requests, unsigned long long& replacements) {
        switch (state_) {
        case State::Start: {
            static const std::string http = "HTTP/";
            size_t n = std::min(buffer_.size(), http.size());
            if (buffer_.compare(0, n, http, 0, n) != 0) {
                state_ = State::Plain;  // not a response (any more): plain bytes from here on
                return true;
            }
            if (n < http.size()) return false;
            state_ = State::Headers;
            return true;
        }
        case State::Headers: {
            size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buffer_.size() > RequestWatcher::MAX_HEADER_BLOCK) state_ = State::Plain;
                return state_ == State::Plain;
            }
            head_ = buffer_.substr(0, end + 4);
            buffer_.erase(0, end + 4);
            int status = std::atoi(head_.c_str() + head_.find(' ') + 1);
            if (status >= 100 && status < 200) {  // an interim answer: the request stays open
                out += head_;
                state_ = State::Start;
                return true;
            }
            bool head = requests.nextIsHead();
            std::string length = RequestWatcher::headerValue(head_, "content-length");
            if (head || status == 204 || status == 304) {
                out += head_;
                state_ = State::Start;
            } else if (!RequestWatcher::headerValue(head_, "transfer-encoding").empty()) {
                out += head_;
                state_ = State::ChunkSize;
            } else if (!length.empty()) {
                left_ = std::strtoull(length.c_str(), nullptr, 10);
                state_ = left_ <= MAX_BUFFERED_BODY ? State::FixedBody : State::PassBody;
                if (state_ == State::PassBody) out += head_;
            } else {
                out += head_;
                state_ = State::Plain;  // the body runs to the end of the stream
            }
            return true;
        }
        case State::FixedBody: {
            if (buffer_.size() < left_) return false;
            std::string body = stream_.feed(buffer_.substr(0, size_t(left_)), replacements) + stream_.flush();
            buffer_.erase(0, size_t(left_));
            out += withContentLength(head_, body.size()) + body;
            state_ = State::Start;
            return true;
        }
        case State::PassBody: {
            size_t n = size_t(std::min<unsigned long long>(left_, buffer_.size()));
            out.append(buffer_, 0, n);
            buffer_.erase(0, n);
            left_ -= n;
            if (left_ > 0) return false;
            state_ = State::Start;
            return true;
        }
        case State::ChunkSize: {
            size_t end = buffer_.find("\r\n");
            if (end == std::string::npos) return false;
            left_ = std::strtoull(buffer_.c_str(), nullptr, 16);
            buffer_.erase(0, end + 2);
            if (left_ == 0) {
                chunk(out, stream_.flush());
                out += "0\r\n";
                state_ = State::Trailer;
            } else {
                state_ = State::ChunkData;
            }
            return true;
        }
        case State::ChunkData: {
            // A chunk goes out whole once it is in, so that the new framing does not depend on
            // how the stream was cut; only chunks too large to hold go out piece by piece.
            if (buffer_.empty() || (left_ <= MAX_BUFFERED_BODY && buffer_.size() < left_)) return false;
            size_t n = size_t(std::min<unsigned long long>(left_, buffer_.size()));
            chunk(out, stream_.feed(buffer_.substr(0, n), replacements));
            buffer_.erase(0, n);
            left_ -= n;
            if (left_ == 0) state_ = State::ChunkEnd;
            return true;
        }
        case State::ChunkEnd:
            if (buffer_.size() < 2) return false;
            buffer_.erase(0, 2);  // the CRLF after the chunk's data
            state_ = State::ChunkSize;
            return true;
        case State::Trailer: {
            size_t end = buffer_.find("\r\n");
            if (end == std::string::npos) return false;
            out.append(buffer_, 0, end + 2);
            buffer_.erase(0, end + 2);
            if (end == 0) state_ = State::Start;  // the empty line ends the response
            return true;
        }
        case State::Plain:
            if (buffer_.empty()) return false;
            out += stream_.feed(buffer_, replacements);
            buffer_.clear();
            return false;
        }
        return false;
    }

    static void chunk(std::string& out, const std::string& data) {
        if (data.empty()) return;
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        out.append(size).append(data).append("\r\n");
    }

    // The header block with its Content-Length value replaced.
    static std::string withContentLength(const std::string& head, size_t length) {
        std::string lower = head;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return head;
        size_t end = head.find("\r\n", at + 2);
        return head.substr(0, at + 2) + "Content-Length: " + std::to_string(length) + head.substr(end);
    }

    StreamReplacer stream_;
    State state_ = State::Start;
    std::string buffer_;
    std::string head_;
    unsigned long long left_ = 0;
};

}  // namespace zorvexample
