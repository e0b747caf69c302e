/*
 * Builds a fake filesystem root for each case under a temporary folder and asks FindCertificates
 * where the CA bundle file and folder are, given the two variable values and that root. Each
 * LayoutCase lists files to create with content, files to create empty, and folders, then the
 * variables and the expected results. Expected paths starting with "/" are resolved under the
 * root, while values taken from a variable are compared as given. Last, it checks the source text
 * meant for the run log, built from what was found and whether each came from a variable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

// One row: the files and folders to lay out under the root, the two variables, and the expected
// bundle and folder.
struct LayoutCase
{
    const char* name;
    std::vector<std::string> bundles;  // files made with one line in them
    std::vector<std::string> empty;    // files made empty
    std::vector<std::string> folders;
    const char* certFile;  // $SSL_CERT_FILE, null when unset
    const char* certDir;   // $SSL_CERT_DIR, null when unset
    std::string file;      // expected; a leading "/" is under the test's root
    // The expected folder follows the same "/" rule as file; empty means none is expected.
    std::string folder;
};

// Paths expected under the root; values of the variables are taken as given.
std::string Under(const fs::path& root, const std::string& path)
{
    // Empty or relative text is left as is; with root "/tmp/v/root", "/etc/ssl/cert.pem" becomes
    // "/tmp/v/root/etc/ssl/cert.pem".
    return path.empty() || path[0] != '/' ? path : root.string() + path;
}

TEST(Certificates, FindsTheSystemsAuthoritiesInEveryKnownLayout)
{
    // With two bundles present, the Fedora row expects ca-bundle.crt over tls-ca-bundle.pem. In
    // the "empty file" and "folder at a bundle's path" rows, /etc/ssl/certs exists only because
    // creating the listed path made its parents, yet it is still expected as the folder.
    const LayoutCase cases[] = {
        {"Debian, Ubuntu, Arch",
         {"/etc/ssl/certs/ca-certificates.crt"},
         {},
         {"/etc/ssl/certs"},
         nullptr,
         nullptr,
         "/etc/ssl/certs/ca-certificates.crt",
         "/etc/ssl/certs"},
        {"Fedora",
         {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
         {},
         {"/etc/pki/tls/certs"},
         nullptr,
         nullptr,
         "/etc/pki/tls/certs/ca-bundle.crt",
         "/etc/pki/tls/certs"},
        {"RHEL with only the extracted bundle",
         {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
         {},
         {},
         nullptr,
         nullptr,
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
         ""},
        {"openSUSE",
         {"/var/lib/ca-certificates/ca-bundle.pem"},
         {},
         {"/var/lib/ca-certificates/pem"},
         nullptr,
         nullptr,
         "/var/lib/ca-certificates/ca-bundle.pem",
         "/var/lib/ca-certificates/pem"},
        {"older openSUSE",
         {"/etc/ssl/ca-bundle.pem"},
         {},
         {},
         nullptr,
         nullptr,
         "/etc/ssl/ca-bundle.pem",
         ""},
        {"Alpine",
         {"/etc/ssl/cert.pem"},
         {},
         {"/etc/ssl/certs"},
         nullptr,
         nullptr,
         "/etc/ssl/cert.pem",
         "/etc/ssl/certs"},
        {"an empty file at Debian's path is passed over",
         {"/etc/pki/tls/certs/ca-bundle.crt"},
         {"/etc/ssl/certs/ca-certificates.crt"},
         {},
         nullptr,
         nullptr,
         "/etc/pki/tls/certs/ca-bundle.crt",
         "/etc/ssl/certs"},  // the empty file's folder is still one
        {"a folder at a bundle's path is passed over",
         {"/etc/ssl/cert.pem"},
         {},
         {"/etc/ssl/certs/ca-certificates.crt"},
         nullptr,
         nullptr,
         "/etc/ssl/cert.pem",
         "/etc/ssl/certs"},
        {"nothing at all", {}, {}, {}, nullptr, nullptr, "", ""},
        {"SSL_CERT_FILE wins over the layout, the folder is still found",
         {"/etc/ssl/certs/ca-certificates.crt"},
         {},
         {},
         "/opt/own/ca.pem",
         nullptr,
         "/opt/own/ca.pem",
         "/etc/ssl/certs"},
        {"SSL_CERT_FILE naming a missing file is kept: it must fail, not widen",
         {"/etc/ssl/certs/ca-certificates.crt"},
         {},
         {},
         "/nowhere/ca.pem",
         nullptr,
         "/nowhere/ca.pem",
         "/etc/ssl/certs"},
        {"SSL_CERT_DIR wins over the layout, the bundle is still found",
         {"/etc/pki/tls/certs/ca-bundle.crt"},
         {},
         {},
         nullptr,
         "/opt/own/certs",
         "/etc/pki/tls/certs/ca-bundle.crt",
         "/opt/own/certs"},
        {"empty variables count as unset",
         {"/var/lib/ca-certificates/ca-bundle.pem"},
         {},
         {},
         "",
         "",
         "/var/lib/ca-certificates/ca-bundle.pem",
         ""},
    };
    // The pid in the name keeps two test processes on one machine from sharing a root.
    const fs::path base =
        fs::temp_directory_path() / ("vantora-certificates-" + std::to_string(getpid()));
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base / "root";
        // Each row starts from nothing, so files from the row before cannot change what this one
        // finds.
        fs::remove_all(base);
        fs::create_directories(root);
        auto make = [&](const std::string& path, const char* text) {
            // Parents are created first, so a bundle's own folder exists even when the row lists
            // no folders.
            fs::create_directories(fs::path(root.string() + path).parent_path());
            std::ofstream(root.string() + path) << text;
        };
        // Bundles get one header line so they are non-empty; the empty list gets zero bytes, which
        // the expectations treat as no bundle.
        for (const std::string& path : c.bundles)
            make(path, "-----BEGIN CERTIFICATE-----\n");
        for (const std::string& path : c.empty)
            make(path, "");
        for (const std::string& path : c.folders)
            fs::create_directories(root.string() + path);

        const platform::CertificateLocations found =
            platform::FindCertificates(c.certFile, c.certDir, root.string());
        // A null or empty variable both fall back to the layout; a non-empty one is expected
        // verbatim, as "/nowhere/ca.pem" is, with no root in front.
        EXPECT_EQ(found.file, c.certFile && *c.certFile ? c.file : Under(root, c.file));
        EXPECT_EQ(found.folder, c.certDir && *c.certDir ? c.folder : Under(root, c.folder));
        // The run log names where each came from.
        const bool fileFromVariable = c.certFile && *c.certFile;
        const bool folderFromVariable = c.certDir && *c.certDir;
        // For the SSL_CERT_FILE row this gives "bundle from $SSL_CERT_FILE, folder from the
        // system's layout"; for "nothing at all" it gives the defaults text.
        std::string source;
        if (!c.file.empty())
            source =
                fileFromVariable ? "bundle from $SSL_CERT_FILE" : "bundle from the system's layout";
        if (!c.folder.empty())
            source += std::string(source.empty() ? "" : ", ") +
                      (folderFromVariable ? "folder from $SSL_CERT_DIR"
                                          : "folder from the system's layout");
        if (source.empty())
            source = "none found (the TLS library's own defaults)";
        EXPECT_EQ(found.source, source);
    }
    // Removes the last row's root.
    fs::remove_all(base);
}

}  // namespace
