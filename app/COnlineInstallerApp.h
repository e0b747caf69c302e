// The application object: owns libcurl's process-wide set-up and the QApplication, and runs the
// installer window once.
#pragma once

#include <QApplication>
#include <QTranslator>
#include <memory>
#include <string>

#include "download/Library.h"

class COnlineInstallerApp
{
public:
    // The command line is not read: Qt sees only the program's name, so no argument can
    // change how the installer behaves.
    // `releasePublicKey` is the build's release key (base64; empty for a build without one),
    // handed to the installer window.
    COnlineInstallerApp(int argc, char** argv, std::string releasePublicKey);
    ~COnlineInstallerApp();

    bool InitInstance();  // runs the whole program; always false
    int ExitInstance();   // the process exit code: always 0

private:
    // libcurl's set-up for the whole process: made first, before QApplication or any other
    // thread, and ended last. The download worker only asks whether it is ready; when it is
    // not, no transfer runs.
    download::Library m_libcurl;
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> m_app;
    std::string m_strReleasePublicKey;
    // Qt's own texts (standard buttons of the message boxes) in the desktop's language.
    std::unique_ptr<QTranslator> m_qtTranslator;
};
