// The rewrite example keeps HTTP responses intact when the replacement changes their length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/http_rewrite.h"

namespace {

using zorvexample::HttpResponseRewriter;
using zorvexample::RequestWatcher;

struct Case {
    const char* name;
    std::string requests;
    std::string responses;
    std::string expected;
    unsigned long long replacements;
};

// Feeds the requests, then the responses in pieces of `piece` bytes, then the end of stream.
std::string rewritten(const Case& c, size_t piece, unsigned long long& replacements) {
    RequestWatcher requests;
    requests.feed(c.requests);
    HttpResponseRewriter rewriter("world", "zorvapi");
    std::string out;
    for (size_t at = 0; at < c.responses.size(); at += piece)
        out += rewriter.feed(c.responses.substr(at, piece), requests, replacements);
    return out + rewriter.finish();
}

TEST(RewriteHttp, BodiesKeepTheirFramingWhateverThePieces) {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"content-length", get, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello world!",
         "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nhello zorvapi!", 1},
        {"two responses on one connection", get + get,
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX: y\r\n\r\nworldHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX: y\r\n\r\nzorvapiHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
        {"chunked, the word split between chunks", get,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhello wo\r\n4\r\nrld!\r\n0\r\nT: 1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n8\r\nzorvapi!\r\n0\r\nT: 1\r\n\r\n", 1},
        {"HEAD answered without a body", "HEAD / HTTP/1.1\r\n\r\n" + get,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapi", 1},
        {"a request body is not taken for a request", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nHEAD" + get,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworldHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapiHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 1},
        {"interim answer, then the response", get,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nzorvapi", 1},
        {"body to the end of the stream", get, "HTTP/1.0 200 OK\r\n\r\nworld, world",
         "HTTP/1.0 200 OK\r\n\r\nzorvapi, zorvapi", 2},
        {"not HTTP", "", "hello world, wor", "hello zorvapi, wor", 1},
        {"headers are never rewritten", get, "HTTP/1.1 200 world\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 world\r\nContent-Length: 0\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.responses.size(), size_t(1), size_t(7)}) {
            unsigned long long replacements = 0;
            EXPECT_EQ(rewritten(c, piece, replacements), c.expected) << c.name << ", pieces of " << piece;
            EXPECT_EQ(replacements, c.replacements) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(RewriteHttp, AnIncompleteBodyIsHeldAndThenGoesOutUnchangedAtTheEnd) {
    RequestWatcher requests;
    requests.feed("GET / HTTP/1.1\r\n\r\n");
    HttpResponseRewriter rewriter("world", "zorvapi");
    unsigned long long replacements = 0;
    EXPECT_EQ(rewriter.feed("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nworld", requests, replacements), "");
    EXPECT_EQ(rewriter.finish(), "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nworld");
}

}  // namespace
