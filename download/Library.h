// libcurl's process-wide set-up (curl_global_init and curl_global_cleanup), which is not the
// download's to make: one owner per process creates a Library before any thread starts and holds
// it for as long as downloads may run (the installer's application object does). A download
// itself never sets libcurl up; its caller asks Ready() first and runs none when libcurl is not.
#pragma once

namespace download {

class Library
{
public:
    Library();   // curl_global_init(CURL_GLOBAL_ALL)
    ~Library();  // curl_global_cleanup, when the set-up succeeded
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // True while a Library whose set-up succeeded is alive, in this process, on any thread.
    static bool Ready();

private:
    bool m_bReady = false;
};

}  // namespace download
