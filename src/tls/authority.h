// The local certificate authority: made on first use in a folder of the filter's, it issues
// the leaf certificates the component shows to clients, one per server name, kept in a
// bounded cache.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorvtls {

struct Leaf {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    Leaf() = default;
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;
    ~Leaf();
};

class Authority {
public:
    // Opens the CA in `folder` (ca.pem and ca-key.pem), making the folder (0700) and the CA
    // when they are missing. Null with the reason in *error when the folder or the files are
    // not the caller's own or not private enough, or cannot be read or written.
    static std::unique_ptr<Authority> open(const std::string& folder, size_t cacheSize, std::string* error);
    ~Authority();

    // The leaf for a DNS name (already checked with hello::validHostName) or, with `ip`, for
    // an IP address in text form. Null when it cannot be made.
    std::shared_ptr<Leaf> leaf(const std::string& name, bool ip);

    const std::string& certificatePath() const { return certificatePath_; }
    X509* certificate() const { return certificate_; }
    size_t cached() const;

private:
    Authority() = default;
    std::shared_ptr<Leaf> issue(const std::string& name, bool ip);

    X509* certificate_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string certificatePath_;
    size_t capacity_ = 0;
    mutable std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<Leaf>>> order_;
    std::unordered_map<std::string, decltype(order_)::iterator> byName_;
};

}  // namespace zorvtls
