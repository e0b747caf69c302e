#include "download/Library.h"

#include <curl/curl.h>

#include <atomic>

namespace download {

namespace {

// Libraries alive whose set-up succeeded; libcurl counts its own set-ups the same way.
std::atomic<int> g_nReady{0};

}  // namespace

Library::Library() : m_bReady(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK)
{
    if (m_bReady)
        g_nReady.fetch_add(1);
}

Library::~Library()
{
    if (!m_bReady)
        return;
    g_nReady.fetch_sub(1);
    curl_global_cleanup();
}

bool Library::Ready()
{
    return g_nReady.load() > 0;
}

}  // namespace download
