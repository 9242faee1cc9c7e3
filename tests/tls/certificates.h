// The certificates of the interception tests, made at test time with the openssl command (no
// private key is checked in): a servers' CA and server certificates good and bad.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tlstest {

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char name[] = "/tmp/zorvtls-test-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A test CA of the "servers" and the server certificates it (or another CA) signed, one per
// kind, made once per test program.
class Certificates {
public:
    static Certificates& get() {
        static Certificates certificates;
        return certificates;
    }
    std::string ca() const { return folder_ / "upstream-ca.pem"; }
    std::string otherCa() const { return folder_ / "other-ca.pem"; }
    // good: test.example and www.test.example; expired; wrongname (only wrong.example);
    // unknownca (signed by a CA nobody trusts); cnonly (test.example as its common name, no
    // alternative name); wildcard (*.test.example); partialwildcard (w*.test.example);
    // ipaddress (the address 127.0.0.1); ipasdns (127.0.0.1 as a DNS name).
    std::string certificate(const std::string& kind) const { return folder_ / (kind + ".pem"); }
    std::string key(const std::string& kind) const { return folder_ / (kind + "-key.pem"); }
    bool ok() const { return ok_; }

private:
    Certificates() {
        const std::string f = folder_.path();
        auto ca = [&](const std::string& name) {
            return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '/CN=" + name +
                       "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                       f + "/" + name + "-key.pem -out " + f + "/" + name + ".pem");
        };
        auto leaf = [&](const std::string& kind, const std::string& names, const std::string& signer,
                        const std::string& commonName = std::string()) {
            std::string ext = f + "/" + kind + ".ext";
            std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                               << "extendedKeyUsage=serverAuth\n"
                               << (names.empty() ? "" : "subjectAltName=" + names + "\n")
                               << "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n";
            std::string dates = " -days 30";
            return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" +
                       (commonName.empty() ? kind : commonName) +
                       "' -keyout " + f + "/" + kind + "-key.pem -out " + f + "/" + kind + ".csr") &&
                   run("openssl x509 -req -in " + f + "/" + kind + ".csr -CA " + f + "/" + signer + ".pem -CAkey " + f +
                       "/" + signer + "-key.pem -CAcreateserial -extfile " + ext + dates + " -out " + f + "/" + kind +
                       ".pem");
        };
        ok_ = ca("upstream-ca") && ca("other-ca") &&
              leaf("good", "DNS:test.example,DNS:www.test.example", "upstream-ca") &&
              leaf("wrongname", "DNS:wrong.example", "upstream-ca") &&
              leaf("unknownca", "DNS:test.example", "other-ca") && leaf("cnonly", "", "upstream-ca", "test.example") &&
              leaf("wildcard", "DNS:*.test.example", "upstream-ca") &&
              leaf("partialwildcard", "DNS:w*.test.example", "upstream-ca") &&
              leaf("ipaddress", "IP:127.0.0.1", "upstream-ca") && leaf("ipasdns", "DNS:127.0.0.1", "upstream-ca");
        // The openssl command of 3.0 cannot backdate the end of validity: signed here instead.
        ok_ = ok_ && makeExpired(f);
    }

    bool makeExpired(const std::string& f) {
        BIO* caFile = BIO_new_file((f + "/upstream-ca.pem").c_str(), "r");
        BIO* caKeyFile = BIO_new_file((f + "/upstream-ca-key.pem").c_str(), "r");
        X509* caCert = PEM_read_bio_X509(caFile, nullptr, nullptr, nullptr);
        EVP_PKEY* caKey = PEM_read_bio_PrivateKey(caKeyFile, nullptr, nullptr, nullptr);
        BIO_free(caFile);
        BIO_free(caKeyFile);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* c = X509_new();
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), 77);
        X509_gmtime_adj(X509_getm_notBefore(c), -40L * 24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(c), -10L * 24 * 3600);
        X509_set_issuer_name(c, X509_get_subject_name(caCert));
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
        X509_set_pubkey(c, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, caCert, c, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:test.example");
        X509_add_ext(c, san, -1);
        X509_EXTENSION_free(san);
        bool ok = X509_sign(c, caKey, EVP_sha256()) > 0;
        BIO* out = BIO_new_file((f + "/expired.pem").c_str(), "w");
        BIO* keyOut = BIO_new_file((f + "/expired-key.pem").c_str(), "w");
        ok = ok && PEM_write_bio_X509(out, c) == 1 &&
             PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        BIO_free(out);
        BIO_free(keyOut);
        X509_free(c);
        X509_free(caCert);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
        return ok;
    }

    TempFolder folder_;
    bool ok_ = false;
};


}  // namespace tlstest
