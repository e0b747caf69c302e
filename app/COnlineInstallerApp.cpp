#include "app/COnlineInstallerApp.h"

#include <unistd.h>
#include <QLibraryInfo>
#include <QLocale>
#include <utility>

#include "app/BundledFonts.h"
#include "app/COnlineInstallerDlg.h"
#include "common/ProxyCredentialsDialog.h"
#include "platform/ProxyCredentials.h"
#include "platform/RunLog.h"
#include "service/ServiceClient.h"

namespace {

char g_szProgramName[] = "vantora-online-installer";

}  // namespace

COnlineInstallerApp::COnlineInstallerApp(int argc, char** argv, std::string releasePublicKey)
    : m_strReleasePublicKey(std::move(releasePublicKey))
{
    m_argv[0] = argc > 0 && argv[0] ? argv[0] : g_szProgramName;
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    // The caption of every box without one of its own: the program's name, not whatever name
    // it was started under (a renamed copy or a link would otherwise show its own).
    QCoreApplication::setApplicationName(QString::fromLatin1(g_szProgramName));
    // The packaged installer's own CJK font, for desktops without one.
    RegisterBundledFonts(BundledFontsFolder());
    // Our own texts are fixed Chinese; only Qt's standard buttons ("OK", "Yes", "No") follow the
    // desktop's locale, as the system's message boxes do elsewhere. Without a catalogue for the
    // locale they stay English.
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator.get()))
        m_qtTranslator = std::move(translator);
}

COnlineInstallerApp::~COnlineInstallerApp() = default;

bool COnlineInstallerApp::InitInstance()
{
    // Common controls, shell manager, visual manager, registry key and the image library's
    // start-up have no counterpart here: Qt provides them with the QApplication.
    if (platform::RunLog* log = platform::RunLog::Process()) {
        // The request signature's key never reaches the log, even through a line quoting it.
        log->Forget(ServiceClient::Instance().appSecret);
        log->Write("start", std::string(g_szProgramName) + ", process " + std::to_string(getpid()) +
                                ", user " + std::to_string(geteuid()) + ", service " +
                                ServiceClient::Instance().baseUrl);
    }
    // A proxy that asks for credentials gets them from the user, for the query and the download.
    ProxyCredentialsDialog::InstallAsPrompt();
    {
        // The window lives for the modal run; its result is not looked at.
        COnlineInstallerDlg dlg;
        dlg.m_strReleasePublicKey = m_strReleasePublicKey;
        dlg.DoModal();
    }  // destroyed here: a download still running is stopped by the window's destructor
    ProxyCredentialsDialog::Uninstall();
    platform::ProxyCredentials::Instance().Clear();
    return false;
}

int COnlineInstallerApp::ExitInstance()
{
    return 0;
}
