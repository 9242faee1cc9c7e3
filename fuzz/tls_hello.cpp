// The TLS ClientHello reader on arbitrary bytes: whatever it says must hold of the input.
#include <cstdint>
#include <cstdlib>

#include "tls/clienthello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorvtls::hello;
    ClientHello h = parse(data, size);
    if (h.result == Result::Complete) {
        if (h.recordBytes == 0 || h.recordBytes > size) std::abort();
        if (!h.serverName.empty() && !validHostName(h.serverName)) std::abort();
        size_t wire = 0;
        for (const std::string& p : h.alpn) wire += 1 + p.size();
        if (wire != h.alpnWire.size()) std::abort();
        // More bytes after a whole ClientHello change nothing.
        if (size > 0 && parse(data, h.recordBytes).result != Result::Complete) std::abort();
        // A prefix that needs more never asks for more than it takes to complete.
        for (size_t prefix : {h.recordBytes / 2, h.recordBytes - 1}) {
            ClientHello p = parse(data, prefix);
            if (p.result == Result::NeedMore && p.needed > h.recordBytes) std::abort();
        }
    } else if (!h.serverName.empty() || !h.alpn.empty()) {
        std::abort();
    }
    // Every prefix of what needs more needs more too (or is already a stranger).
    if (h.result == Result::NeedMore && size > 0 && parse(data, size - 1).result == Result::Complete) std::abort();
    if (h.result == Result::NeedMore && h.needed <= size) std::abort();
    return 0;
}
