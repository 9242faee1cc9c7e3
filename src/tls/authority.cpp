#include "tls/authority.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zorvtls {
namespace {

constexpr long CA_DAYS = 3650;
constexpr long LEAF_DAYS = 397;  // the longest validity clients accept for a server certificate
constexpr long BACKDATE_SECONDS = 24 * 3600;

std::string openSslReason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Whether the opened folder or file is the caller's own and its mode has none of the bits of
// `forbidden`. Judged on the descriptor, so that what is checked is what is read.
bool ownedAndPrivate(int fd, const std::string& path, bool folder, mode_t forbidden, std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *error = path + (folder ? ": not a folder" : ": not a regular file");
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = path + ": not owned by this user";
        return false;
    }
    if (st.st_mode & forbidden) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
        *error = path + ": open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension) return false;
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

bool randomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7f;  // positive
    bytes[0] |= 0x40;  // and of full length
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return ok;
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

X509* makeCa(EVP_PKEY* key) {
    X509* ca = X509_new();
    if (!ca) return nullptr;
    char host[128] = "localhost";
    gethostname(host, sizeof host - 1);
    std::string common = std::string("zorvtls interception CA (") + host + ")";
    if (common.size() > 64) common = "zorvtls interception CA";
    X509_NAME* name = X509_get_subject_name(ca);
    bool ok = X509_set_version(ca, 2) == 1 && randomSerial(ca) &&
              X509_gmtime_adj(X509_getm_notBefore(ca), -BACKDATE_SECONDS) &&
              X509_gmtime_adj(X509_getm_notAfter(ca), CA_DAYS * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("zorvtls"), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(ca, name) == 1 && X509_set_pubkey(ca, key) == 1 &&
              addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
              addExtension(ca, ca, NID_subject_key_identifier, "hash") &&
              X509_sign(ca, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(ca);
        return nullptr;
    }
    return ca;
}

// Opens `name` in the folder `dir` for reading, never through a symbolic link, and never
// waiting (on a FIFO, say); -1 with errno when it cannot.
int openIn(int dir, const std::string& name) {
    return openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The whole of an opened regular file.
bool readAll(int fd, std::string* text) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) text->append(buffer, size_t(n));
    }
}

// The PEM text of the file `name` in `dir`, checked on its descriptor as ownedAndPrivate says.
bool readPrivate(int dir, const std::string& folder, const std::string& name, mode_t forbidden, std::string* text,
                 std::string* error) {
    const std::string path = folder + "/" + name;
    int fd = openIn(dir, name);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ownedAndPrivate(fd, path, false, forbidden, error);
    if (ok && !readAll(fd, text)) {
        *error = path + ": " + std::strerror(errno);
        ok = false;
    }
    close(fd);
    return ok;
}

// Writes `text` to `name` in `dir` through a new temporary file renamed over it, with `mode`.
bool writeFile(int dir, const std::string& folder, const std::string& name, const std::string& text, mode_t mode,
               std::string* error) {
    const std::string path = folder + "/" + name;
    const std::string temporaryName = name + ".new";
    const std::string temporary = folder + "/" + temporaryName;
    unlinkat(dir, temporaryName.c_str(), 0);
    int fd = openat(dir, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0 && errno != EINTR) ok = false;
        if (n > 0) at += size_t(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || renameat(dir, temporaryName.c_str(), dir, name.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        unlinkat(dir, temporaryName.c_str(), 0);
        return false;
    }
    return true;
}

template <class Write>
std::string pem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    std::string text;
    if (write(bio)) {
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        text.assign(data, size_t(size));
    }
    BIO_free(bio);
    return text;
}

}  // namespace

Leaf::~Leaf() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

std::unique_ptr<Authority> Authority::open(const std::string& folder, size_t cacheSize, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (folder.empty()) {
        *error = "no CA folder given";
        return nullptr;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = folder + ": " + std::strerror(errno);
        return nullptr;
    }
    // Everything below goes through the folder's descriptor, checked once: a folder swapped
    // for another (or for a link) after the check is never the one used.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *error = folder + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
        return nullptr;
    }
    if (!ownedAndPrivate(dir, folder, true, S_IWGRP | S_IWOTH, error)) {
        close(dir);
        return nullptr;
    }

    // One maker at a time: two filters starting at once share one CA.
    int lock = openat(dir, "ca.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *error = folder + "/ca.lock: " + std::strerror(errno);
        if (lock >= 0) close(lock);
        close(dir);
        return nullptr;
    }
    std::unique_ptr<Authority> authority(new Authority());
    authority->certificatePath_ = folder + "/ca.pem";
    authority->capacity_ = cacheSize ? cacheSize : 1;
    bool ok = false;
    struct stat st {};
    if (fstatat(dir, "ca-key.pem", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        authority->key_ = newKey();
        authority->certificate_ = authority->key_ ? makeCa(authority->key_) : nullptr;
        if (!authority->certificate_) {
            *error = "cannot make the CA: " + openSslReason();
        } else {
            std::string keyText = pem([&](BIO* b) {
                return PEM_write_bio_PrivateKey(b, authority->key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            });
            std::string certificateText =
                pem([&](BIO* b) { return PEM_write_bio_X509(b, authority->certificate_) == 1; });
            ok = !keyText.empty() && !certificateText.empty() &&
                 writeFile(dir, folder, "ca-key.pem", keyText, 0600, error) &&
                 writeFile(dir, folder, "ca.pem", certificateText, 0644, error);
            OPENSSL_cleanse(&keyText[0], keyText.size());
        }
    } else {
        std::string keyText, certificateText;
        if (readPrivate(dir, folder, "ca-key.pem", 077, &keyText, error) &&
            readPrivate(dir, folder, "ca.pem", S_IWGRP | S_IWOTH, &certificateText, error)) {
            BIO* keyFile = BIO_new_mem_buf(keyText.data(), int(keyText.size()));
            BIO* certificateFile = BIO_new_mem_buf(certificateText.data(), int(certificateText.size()));
            authority->key_ = keyFile ? PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
            authority->certificate_ =
                certificateFile ? PEM_read_bio_X509(certificateFile, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(keyFile);
            BIO_free(certificateFile);
            if (!authority->key_ || !authority->certificate_) {
                *error = folder + ": cannot read the CA: " + openSslReason();
            } else if (X509_check_private_key(authority->certificate_, authority->key_) != 1) {
                *error = folder + ": ca.pem does not belong to ca-key.pem";
            } else {
                ok = true;
            }
        }
        if (!keyText.empty()) OPENSSL_cleanse(&keyText[0], keyText.size());
    }
    flock(lock, LOCK_UN);
    close(lock);
    close(dir);
    // OpenSSL works out a certificate's extensions on its first use and keeps them in it;
    // done here, before any thread shares it, no later use writes to it.
    if (ok) X509_check_purpose(authority->certificate_, -1, 0);
    ERR_clear_error();
    if (!ok) return nullptr;
    return authority;
}

Authority::~Authority() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

size_t Authority::cached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

std::shared_ptr<Leaf> Authority::leaf(const std::string& name, bool ip) {
    const std::string key = (ip ? "ip:" : "dns:") + name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byName_.find(key);
        if (it != byName_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
    }
    // Issued without the lock: two first connections to one name may both issue, one wins.
    std::shared_ptr<Leaf> made = issue(name, ip);
    if (!made) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(key);
    if (it != byName_.end()) return it->second->second;
    order_.emplace_front(key, made);
    byName_[key] = order_.begin();
    while (order_.size() > capacity_) {
        byName_.erase(order_.back().first);
        order_.pop_back();
    }
    return made;
}

std::shared_ptr<Leaf> Authority::issue(const std::string& name, bool ip) {
    auto leaf = std::make_shared<Leaf>();
    leaf->key = newKey();
    leaf->certificate = X509_new();
    X509* c = leaf->certificate;
    if (!leaf->key || !c) return nullptr;
    // Never valid longer than the CA itself.
    time_t now = time(nullptr);
    time_t until = now + LEAF_DAYS * 24 * 3600;
    if (X509_cmp_time(X509_get0_notAfter(certificate_), &until) < 0) until = 0;
    X509_NAME* subject = X509_get_subject_name(c);
    bool ok = X509_set_version(c, 2) == 1 && randomSerial(c) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -BACKDATE_SECONDS) &&
              (until ? X509_time_adj_ex(X509_getm_notAfter(c), 0, 0, &until) != nullptr
                     : X509_set1_notAfter(c, X509_get0_notAfter(certificate_)) == 1) &&
              X509_set_issuer_name(c, X509_get_subject_name(certificate_)) == 1 &&
              X509_set_pubkey(c, leaf->key) == 1;
    // A common name holds at most 64 characters; the alternative name is what clients check.
    if (ok && name.size() <= 64)
        ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1;
    ok = ok && addExtension(c, certificate_, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, certificate_, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, certificate_, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, certificate_, NID_subject_key_identifier, "hash") &&
         addExtension(c, certificate_, NID_authority_key_identifier, "keyid:always");
    if (ok) {
        // Built field by field, never from a configuration string the name could change.
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_OCTET_STRING* address = ip ? a2i_IPADDRESS(name.c_str()) : nullptr;
        if (entry && ip) {
            if (address) {
                GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
            } else {
                GENERAL_NAME_free(entry);
                entry = nullptr;
            }
        } else if (entry) {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (dns && ASN1_STRING_set(dns, name.data(), int(name.size())) == 1) {
                GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
            } else {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(entry);
                entry = nullptr;
            }
        }
        ok = names && entry && sk_GENERAL_NAME_push(names, entry) > 0;
        if (!ok) GENERAL_NAME_free(entry);
        ok = ok && X509_add1_ext_i2d(c, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
        GENERAL_NAMES_free(names);
    }
    ok = ok && X509_sign(c, key_, EVP_sha256()) > 0;
    if (ok) X509_check_purpose(c, -1, 0);  // its extensions worked out before it is shared
    ERR_clear_error();
    return ok ? leaf : nullptr;
}

}  // namespace zorvtls
