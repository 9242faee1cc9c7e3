// The component's pure pieces: the ClientHello reader on real and broken input, and the local
// CA on disk and its leaf cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "tls/authority.h"
#include "tls/clienthello.h"

namespace {

using namespace zorvtls;

// The first flight of an OpenSSL client over memory.
std::string clientHello(const char* serverName, const std::string& alpnWire = std::string()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    if (!alpnWire.empty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire.data()), unsigned(alpnWire.size()));
    SSL_connect(ssl);
    char* bytes = nullptr;
    long size = BIO_get_mem_data(SSL_get_wbio(ssl), &bytes);
    std::string out(bytes, size_t(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return out;
}

hello::ClientHello parse(const std::string& s) {
    return hello::parse(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(ClientHelloReader, ReadsServerNameAndAlpnAndEveryPrefixAskForMore) {
    const std::string wire = std::string("\x02h2\x08http/1.1", 12);
    const std::string bytes = clientHello("Test.Example", wire);
    hello::ClientHello h = parse(bytes);
    ASSERT_EQ(h.result, hello::Result::Complete);
    EXPECT_EQ(h.serverName, "test.example");
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(h.alpnWire, wire);
    EXPECT_EQ(h.recordBytes, bytes.size());
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        ASSERT_EQ(parse(bytes.substr(0, cut)).result, hello::Result::NeedMore) << "cut at " << cut;
    // Bytes after it (the next flight) do not change what was read.
    EXPECT_EQ(parse(bytes + "\x14\x03\x03").result, hello::Result::Complete);
    hello::ClientHello none = parse(clientHello(nullptr));
    EXPECT_EQ(none.result, hello::Result::Complete);
    EXPECT_EQ(none.serverName, "");
    EXPECT_TRUE(none.alpn.empty());
}

// The same handshake message cut into records of 7 bytes each.
TEST(ClientHelloReader, ReassemblesAHandshakeSpreadOverRecords) {
    const std::string bytes = clientHello("split.example");
    const std::string message = bytes.substr(5);
    std::string records;
    for (size_t at = 0; at < message.size(); at += 7) {
        std::string piece = message.substr(at, 7);
        records += std::string("\x16\x03\x01\x00", 4) + char(piece.size()) + piece;
    }
    hello::ClientHello h = parse(records);
    ASSERT_EQ(h.result, hello::Result::Complete);
    EXPECT_EQ(h.serverName, "split.example");
    EXPECT_EQ(h.recordBytes, records.size());
}

// Fed one byte at a time, as a client sending a segment per record may: read again only when
// `needed` says the bytes could be whole, the answer is the same as for the bytes at once, and
// the reads stay few (a read per byte costs the reader thread seconds for a 64 KiB hello).
TEST(ClientHelloReader, FedByteByByteItIsReadAgainOnlyWhenItCouldBeWhole) {
    const std::string good = clientHello("bytes.example").substr(5);
    // A handshake message that claims 65000 bytes: more than a ClientHello may have.
    const std::string huge = std::string("\x01\x00\xfd\xe8", 4) + std::string(65000, 'A');
    struct Case {
        const char* what;
        std::string message;
        hello::Result result;
        size_t most;  // reads at most
    } cases[] = {
        {"a real hello", good, hello::Result::Complete, 60},
        {"an oversized claim", huge, hello::Result::NotTls, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string records;
        for (char byte : c.message) records += std::string("\x16\x03\x01\x00\x01", 5) + byte;
        std::string fed;
        size_t needed = 0, reads = 0;
        hello::ClientHello h;
        for (size_t at = 0; at < records.size() && h.result == hello::Result::NeedMore; ++at) {
            fed += records[at];
            if (fed.size() < needed) continue;
            ++reads;
            h = parse(fed);
            needed = h.needed;
            if (h.result == hello::Result::NeedMore) {
                ASSERT_GT(needed, fed.size());
            }
        }
        EXPECT_EQ(h.result, c.result);
        EXPECT_LE(reads, c.most) << "of " << records.size() << " bytes";
        if (c.result == hello::Result::Complete) {
            EXPECT_EQ(fed.size(), records.size()) << "read as soon as it is whole";
            EXPECT_EQ(h.serverName, "bytes.example");
        }
    }
}

TEST(ClientHelloReader, StrangersAndBrokenHellosAreNotTls) {
    const std::string good = clientHello("test.example");
    auto with = [&](size_t at, unsigned char value) {
        std::string s = good;
        s[at] = char(value);
        return s;
    };
    // The offset of the server name's text in the hello: find it.
    size_t name = good.find("test.example");
    ASSERT_NE(name, std::string::npos);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\n"},
        {"not a handshake record", with(0, 0x17)},
        {"no TLS major version", with(1, 0x07)},
        {"an empty record", std::string("\x16\x03\x01\x00\x00", 5)},
        {"a record over the limit", std::string("\x16\x03\x01\xff\xff", 5)},
        {"a ServerHello", with(5, 2)},
        {"a message longer than the limit", with(6, 0x7f)},
        {"a server name with a comma", [&] { std::string s = good; s[name + 4] = ','; return s; }()},
        {"a server name with a NUL", [&] { std::string s = good; s[name + 4] = '\0'; return s; }()},
        {"an empty label", [&] { std::string s = good; s[name + 3] = '.'; s[name + 4] = '.'; return s; }()},
        {"a body shorter than its extensions claim", [&] {
             std::string s = good;
             s[name - 6] = char(s[name - 6] + 1);  // the server_name extension's length
             return s;
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.bytes).result, hello::Result::NotTls) << c.what;
    EXPECT_EQ(parse("\x16").result, hello::Result::NeedMore);
    EXPECT_EQ(parse("G").result, hello::Result::NotTls);
}

TEST(ClientHelloReader, HostNamesFitForACertificate) {
    for (const char* ok : {"a", "test.example", "x_y-z.example", "xn--bcher-kva.example"})
        EXPECT_TRUE(hello::validHostName(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", ".a", "a.", "A.example", "a b", "a,DNS:evil", "*.example",
                            std::string(64, 'a') + ".example", std::string(254, 'a')})
        EXPECT_FALSE(hello::validHostName(bad)) << bad;
}

class TempFolder {
public:
    TempFolder() {
        char name[] = "/tmp/zorvtls-ca-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string path_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

bool verifies(Authority& ca, Leaf& leaf, const std::string& name, bool ip) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.certificate());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.certificate, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

TEST(LocalCa, MadeOnceWithAPrivateKeyAndReopenedAsItIs) {
    TempFolder folder;
    const std::string dir = folder.path_ + "/ca";
    std::string error;
    auto first = Authority::open(dir, 4, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/ca-key.pem"), 0600u);
    EXPECT_EQ(first->certificatePath(), dir + "/ca.pem");
    auto again = Authority::open(dir, 4, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(X509_cmp(first->certificate(), again->certificate()), 0) << "the same CA, not a new one";
    auto leaf = again->leaf("test.example", false);
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(verifies(*first, *leaf, "test.example", false));
    EXPECT_FALSE(verifies(*first, *leaf, "other.example", false));
    auto ipLeaf = again->leaf("127.0.0.1", true);
    ASSERT_TRUE(ipLeaf);
    EXPECT_TRUE(verifies(*first, *ipLeaf, "127.0.0.1", true));
}

TEST(LocalCa, RefusesAKeyOthersCanReadAndFilesThatDoNotMatch) {
    TempFolder folder;
    const std::string dir = folder.path_ + "/ca";
    std::string error;
    ASSERT_TRUE(Authority::open(dir, 4, &error)) << error;
    chmod((dir + "/ca-key.pem").c_str(), 0644);
    EXPECT_FALSE(Authority::open(dir, 4, &error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    chmod((dir + "/ca-key.pem").c_str(), 0600);
    // Another CA's certificate beside this key.
    const std::string other = folder.path_ + "/other";
    ASSERT_TRUE(Authority::open(other, 4, &error)) << error;
    std::filesystem::copy_file(other + "/ca.pem", dir + "/ca.pem", std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(Authority::open(dir, 4, &error));
    EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
    // A symbolic link in place of the key.
    std::filesystem::remove(dir + "/ca-key.pem");
    std::filesystem::create_symlink(other + "/ca-key.pem", dir + "/ca-key.pem");
    EXPECT_FALSE(Authority::open(dir, 4, &error));
    // The folder itself a link to a good CA's folder.
    std::filesystem::create_directory_symlink(other, folder.path_ + "/linked");
    EXPECT_FALSE(Authority::open(folder.path_ + "/linked", 4, &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // A FIFO in place of the certificate: refused, not waited on.
    std::filesystem::remove(other + "/ca.pem");
    ASSERT_EQ(mkfifo((other + "/ca.pem").c_str(), 0600), 0);
    EXPECT_FALSE(Authority::open(other, 4, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(LocalCa, LeafCacheKeepsTheRecentNamesWithinItsBound) {
    TempFolder folder;
    std::string error;
    auto ca = Authority::open(folder.path_ + "/ca", 2, &error);
    ASSERT_TRUE(ca) << error;
    auto a = ca->leaf("a.example", false);
    EXPECT_EQ(ca->leaf("a.example", false), a) << "cached";
    ca->leaf("b.example", false);
    ca->leaf("a.example", false);  // a is the most recent now
    ca->leaf("c.example", false);  // b goes
    EXPECT_EQ(ca->cached(), 2u);
    EXPECT_EQ(ca->leaf("a.example", false), a);
    EXPECT_EQ(ca->leaf("a.example", true), nullptr) << "not an IP address";
}

}  // namespace
