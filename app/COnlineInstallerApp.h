// The application object: owns the QApplication and runs the installer window once.
#pragma once

#include <QApplication>
#include <QTranslator>
#include <memory>
#include <string>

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
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> m_app;
    std::string m_strReleasePublicKey;
    // Qt's own texts (standard buttons of the message boxes) in the desktop's language.
    std::unique_ptr<QTranslator> m_qtTranslator;
};
