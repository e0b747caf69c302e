#include "service/InstallerFileName.h"

#include <curl/curl.h>

#include <climits>
#include <memory>

namespace {

struct UrlCleanup
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The path as the transfer would request it; no value when libcurl refuses the address.
bool ReadPath(const std::string& address, std::string& path)
{
    const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url)
        return false;
    // The flags a transfer's CURLOPT_URL parses with: an address without a scheme is guessed
    // the same way, so the name and the download agree on what the address means.
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &text, 0) != CURLUE_OK || !text)
        return false;
    path = text;
    curl_free(text);
    return true;
}

}  // namespace

std::string InstallerFileName(const std::string& address)
{
    std::string path;
    if (!ReadPath(address, path))
        return kFallbackInstallerName;
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() > NAME_MAX) {
        std::size_t cut = NAME_MAX;
        // Never through a UTF-8 character: back to the start of the one the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    if (name.empty() || name == "." || name == "..")
        return kFallbackInstallerName;
    return name;
}
