#include "app/COnlineInstallerApp.h"
#include "app/ReleaseKey.h"

int main(int argc, char** argv)
{
    COnlineInstallerApp theApp(argc, argv, kCompiledReleasePublicKey);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
