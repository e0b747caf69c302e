#include <sys/stat.h>

#include <cstdlib>

#include "platform/Platform.h"

namespace platform {

namespace {

// Bundles first in the order their families are most common; a system that has several (Fedora
// keeps a compatibility link at Debian's path) names the same authorities in each.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE, SLES
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES (older)
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine, Void
};

constexpr const char* kFolders[] = {
    "/etc/ssl/certs",                // Debian, Ubuntu, Arch, Alpine, openSUSE (a link)
    "/etc/pki/tls/certs",            // Fedora, RHEL
    "/var/lib/ca-certificates/pem",  // openSUSE, SLES
};

bool IsNonEmptyFile(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

bool IsFolder(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CertificateLocations FindCertificates(const char* certFile, const char* certDir,
                                      const std::string& root)
{
    CertificateLocations found;
    // A variable that is set wins even when what it names is missing: the user asked for
    // exactly those authorities, and a wrong path must fail verification, not widen it.
    const auto from = [&found](const char* what) {
        found.source += (found.source.empty() ? "" : ", ") + std::string(what);
    };
    if (certFile && *certFile) {
        found.file = certFile;
        from("bundle from $SSL_CERT_FILE");
    } else {
        for (const char* bundle : kBundles) {
            if (IsNonEmptyFile(root + bundle)) {
                found.file = root + bundle;
                from("bundle from the system's layout");
                break;
            }
        }
    }
    if (certDir && *certDir) {
        found.folder = certDir;
        from("folder from $SSL_CERT_DIR");
    } else {
        for (const char* folder : kFolders) {
            if (IsFolder(root + folder)) {
                found.folder = root + folder;
                from("folder from the system's layout");
                break;
            }
        }
    }
    if (found.source.empty())
        found.source = "none found (the TLS library's own defaults)";
    return found;
}

CertificateLocations SystemCertificates()
{
    return FindCertificates(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), "");
}

}  // namespace platform
