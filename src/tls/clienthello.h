// Reads the first flight of a TLS client: the ClientHello, from the first bytes a connection
// sends. Pure: no state, no allocation beyond the result, safe on any input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zorvtls {
namespace hello {

// The handshake message may span several records; more than this is not taken for a
// ClientHello (the stream then passes untouched).
constexpr size_t MAX_CLIENT_HELLO = 65536;

enum class Result {
    NeedMore,  // a prefix of a ClientHello: wait for more bytes
    Complete,  // a whole ClientHello was read
    NotTls     // not the start of a TLS handshake (or malformed, or too large)
};

struct ClientHello {
    Result result = Result::NeedMore;
    std::string serverName;          // host_name of server_name, lower case; empty when none
    std::vector<std::string> alpn;   // offered protocols, in the client's order
    std::string alpnWire;            // the same list as the extension carries it
    size_t recordBytes = 0;          // bytes of the records that carried the ClientHello
    // With NeedMore: the input must grow to this size before it can make a whole ClientHello
    // (it may turn out not to be one sooner), so a reader fed piece by piece reads it again
    // only then.
    size_t needed = 0;
};

ClientHello parse(const unsigned char* data, size_t size);

// Whether `name` is a DNS host name fit to be put in a certificate: 1 to 253 characters of
// letters, digits, '-', '_' and '.', no empty label, lower case.
bool validHostName(const std::string& name);

}  // namespace hello
}  // namespace zorvtls
