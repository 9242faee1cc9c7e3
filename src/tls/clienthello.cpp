#include "tls/clienthello.h"

#include <algorithm>
#include <cstdint>

namespace zorvtls {
namespace hello {
namespace {

constexpr unsigned char RECORD_HANDSHAKE = 22;
constexpr unsigned char HANDSHAKE_CLIENT_HELLO = 1;
constexpr size_t RECORD_HEADER = 5;
constexpr size_t MAX_RECORD = 16384 + 2048;  // plaintext limit plus what implementations allow
constexpr uint16_t EXT_SERVER_NAME = 0;
constexpr uint16_t EXT_ALPN = 16;
// Record bytes gathered for one ClientHello at most.
constexpr size_t MAX_GATHERED = MAX_CLIENT_HELLO + RECORD_HEADER * 8;

// A bounds-checked reader over one buffer; every read past the end fails and sticks.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? size_ - at_ : 0; }
    uint32_t number(size_t bytes) {
        if (!take(bytes)) return 0;
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[at_ - bytes + i];
        return v;
    }
    // A sub-reader over the next `bytes` bytes, skipped here.
    Reader sub(size_t bytes) {
        if (!take(bytes)) return Reader(nullptr, 0, false);
        return Reader(data_ + at_ - bytes, bytes);
    }
    bool skip(size_t bytes) { return take(bytes); }
    const unsigned char* here() const { return data_ + at_; }

private:
    Reader(const unsigned char* data, size_t size, bool ok) : data_(data), size_(size), ok_(ok) {}
    bool take(size_t bytes) {
        if (!ok_ || bytes > size_ - at_) {
            ok_ = false;
            return false;
        }
        at_ += bytes;
        return true;
    }
    const unsigned char* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

bool readServerName(Reader r, ClientHello& out) {
    Reader list = r.sub(r.number(2));
    if (!list.ok() || r.left() != 0) return false;
    while (list.left() > 0) {
        unsigned type = list.number(1);
        Reader name = list.sub(list.number(2));
        if (!list.ok()) return false;
        if (type != 0 || !out.serverName.empty()) continue;  // the first host_name counts
        std::string host(reinterpret_cast<const char*>(name.here()), name.left());
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (!host.empty() && host.back() == '.') host.pop_back();
        if (!validHostName(host)) return false;
        out.serverName = host;
    }
    return true;
}

bool readAlpn(Reader r, ClientHello& out) {
    size_t length = r.number(2);
    const unsigned char* wire = r.here();
    Reader list = r.sub(length);
    if (!list.ok() || r.left() != 0 || length == 0) return false;
    while (list.left() > 0) {
        Reader name = list.sub(list.number(1));
        if (!list.ok() || name.left() == 0) return false;
        out.alpn.emplace_back(reinterpret_cast<const char*>(name.here()), name.left());
    }
    out.alpnWire.assign(reinterpret_cast<const char*>(wire), length);
    return true;
}

// The body of a ClientHello handshake message.
bool readBody(Reader r, ClientHello& out) {
    unsigned version = r.number(2);
    if (!r.ok() || (version >> 8) != 3) return false;
    r.skip(32);                                      // random
    unsigned session = r.number(1);
    if (session > 32 || !r.skip(session)) return false;
    unsigned suites = r.number(2);
    if (suites == 0 || suites % 2 != 0 || !r.skip(suites)) return false;
    unsigned methods = r.number(1);
    if (methods == 0 || !r.skip(methods)) return false;
    if (r.left() == 0) return r.ok();                // no extensions at all
    Reader extensions = r.sub(r.number(2));
    if (!r.ok() || r.left() != 0) return false;
    bool seenName = false, seenAlpn = false;
    while (extensions.left() > 0) {
        unsigned type = extensions.number(2);
        Reader body = extensions.sub(extensions.number(2));
        if (!extensions.ok()) return false;
        if (type == EXT_SERVER_NAME) {
            if (seenName || !readServerName(body, out)) return false;
            seenName = true;
        } else if (type == EXT_ALPN) {
            if (seenAlpn || !readAlpn(body, out)) return false;
            seenAlpn = true;
        }
    }
    return true;
}

}  // namespace

bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits || ++label > 63) return false;
    }
    return label > 0;
}

ClientHello parse(const unsigned char* data, size_t size) {
    ClientHello out;
    // The handshake bytes, gathered from as many records as they take.
    std::string handshake;
    size_t at = 0;
    // Handshake bytes still missing: 4 of the message header, then its body.
    auto missing = [&handshake]() -> size_t {
        if (handshake.size() < 4) return 4 - handshake.size();
        const unsigned char* h = reinterpret_cast<const unsigned char*>(handshake.data());
        size_t body = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
        return body + 4 - handshake.size();
    };
    // Never past the point where the bytes are too many for a ClientHello anyway.
    auto need = [size](size_t total) { return std::max(size + 1, std::min(total, MAX_GATHERED + 1)); };
    for (;;) {
        if (size - at < RECORD_HEADER) {
            // Judge the prefix that is there: the first bytes already tell a stranger.
            if (size - at >= 1 && data[at] != RECORD_HANDSHAKE) out.result = Result::NotTls;
            if (size - at >= 2 && data[at + 1] != 3) out.result = Result::NotTls;
            // At the start every byte may tell; a later record needs its header and the rest.
            out.needed = need(at == 0 ? size + 1 : at + RECORD_HEADER + missing());
            return out;
        }
        const unsigned char* record = data + at;
        size_t length = size_t(record[3]) << 8 | record[4];
        if (record[0] != RECORD_HANDSHAKE || record[1] != 3 || length == 0 || length > MAX_RECORD) {
            out.result = Result::NotTls;
            return out;
        }
        if (size - at - RECORD_HEADER < length) {  // NeedMore
            out.needed = need(at + RECORD_HEADER + length);
            return out;
        }
        handshake.append(reinterpret_cast<const char*>(record + RECORD_HEADER), length);
        at += RECORD_HEADER + length;
        if (handshake.size() >= 1 && static_cast<unsigned char>(handshake[0]) != HANDSHAKE_CLIENT_HELLO) {
            out.result = Result::NotTls;
            return out;
        }
        if (handshake.size() >= 4) {
            const unsigned char* h = reinterpret_cast<const unsigned char*>(handshake.data());
            size_t body = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
            if (body + 4 > MAX_CLIENT_HELLO) {
                out.result = Result::NotTls;
                return out;
            }
            if (handshake.size() >= body + 4) {
                // Another handshake message in the same records is allowed to follow (TLS
                // coalesces), but nothing else belongs to the ClientHello.
                Reader r(h + 4, body);
                out.result = readBody(r, out) ? Result::Complete : Result::NotTls;
                out.recordBytes = at;
                if (out.result != Result::Complete) {
                    out.serverName.clear();
                    out.alpn.clear();
                    out.alpnWire.clear();
                }
                return out;
            }
        }
        if (at > MAX_GATHERED) {
            out.result = Result::NotTls;
            return out;
        }
    }
}

}  // namespace hello
}  // namespace zorvtls
