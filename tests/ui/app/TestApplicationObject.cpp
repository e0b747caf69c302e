// The application object's name is the caption of every box without one of its own: it must
// not follow the name the program was started under (a renamed copy, a link).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/COnlineInstallerApp.h"

namespace {

TEST(COnlineInstallerApp, NameDoesNotFollowTheProgramFile)
{
    char program[] = "/tmp/downloads/Setup.v2.bin";
    char* argv[] = {program, nullptr};
    COnlineInstallerApp app(1, argv, std::string());
    EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), "vantora-online-installer");
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "vantora-online-installer");
}

}  // namespace
