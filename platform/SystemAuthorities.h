// Points a libcurl easy handle at the certificate authorities the system trusts, wherever its
// family keeps them (platform::SystemCertificates). The libcurl that ships with the installer
// knows only one distribution's paths. Verification itself stays as libcurl ships it; this is the
// one place that names the authorities' options (tests/unit/TlsChecksStayOn.cmake).
#pragma once

#include <curl/curl.h>

#include "platform/Platform.h"

inline CURLcode UseSystemAuthorities(CURL* curl)
{
    const platform::CertificateLocations found = platform::SystemCertificates();
    CURLcode code = CURLE_OK;
    if (!found.file.empty())
        code = curl_easy_setopt(curl, CURLOPT_CAINFO, found.file.c_str());
    if (code == CURLE_OK && !found.folder.empty())
        code = curl_easy_setopt(curl, CURLOPT_CAPATH, found.folder.c_str());
    return code;
}
