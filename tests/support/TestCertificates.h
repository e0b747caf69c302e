// Keys and certificates made by a test for its own loopback https servers, with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

// Where Debian's libcurl and OpenSSL look for the authorities the system trusts.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

inline PKey NewTestKey()
{
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
}

inline bool AddTestExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    return true;
}

// A certificate for `key` named `commonName`, valid for the next hour, signed by `issuerKey`
// under `issuer`'s name, or by `key` itself when `issuer` is null. An authority may sign
// certificates; any other is for 127.0.0.1 (in its subject and its alternative names).
inline Certificate IssueTestCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                                        EVP_PKEY* issuerKey, bool authority)
{
    Certificate cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), authority ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    const bool ok =
        authority
            ? AddTestExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                  AddTestExtension(cert.get(), signer, NID_key_usage,
                                   "critical,keyCertSign,cRLSign")
            : AddTestExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    if (!ok || X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) == 0)
        return Certificate(nullptr, &X509_free);
    return cert;
}

inline std::string Pem(X509* cert)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Makes `authority` the only one the system trusts, for this process alone: written to `bundle`
// and bound over the system's bundle in a mount namespace of the process's own. Call it before
// any thread exists. Empty when done, else why not (a mount namespace needs root).
inline std::string TrustOnlyPrivately(X509* authority, const std::string& bundle)
{
    std::ofstream(bundle) << Pem(authority);
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("a mount namespace needs root: unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind the test authority: ") + std::strerror(errno);
    return {};
}
