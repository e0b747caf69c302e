/*
 * Refuses to start without a display, sets up the runtime-folder fallback, then runs the installer
 * application with the compiled-in release public key.
 */
#include <cstdio>

#include "app/COnlineInstallerApp.h"
#include "app/ReleaseKey.h"
#include "app/SessionEnvironment.h"

int main(int argc, char** argv)
{
    if (const auto line = NoDisplayLine("vantora-online-installer")) {
        std::fprintf(stderr, "%s\n", line->c_str());
        return 1;
    }
    const RuntimeFolderFallback runtimeFolder;
    COnlineInstallerApp theApp(argc, argv, kCompiledReleasePublicKey);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
