#include "install/CInstallerWindowBase.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTimerEvent>

#include "common/PlainMessageBox.h"
#include "controls/CDialogP.h"
#include "controls/CMyProgressCtrl.h"
#include "controls/CPngStatic.h"
#include "controls/MyEditBrowseCtrl.h"
#include "controls/ResourceImages.h"
#include "install/CHttpFileObject.h"
#include "install/MachineIdentity.h"
#include "platform/Platform.h"
#include "platform/RunLog.h"
#include "resources/ResourceIds.h"
#include "service/ServiceClient.h"
#include "service/TextConversion.h"

int g_bAgreed = 1;

namespace {

constexpr int kProgressTimer = 1;
constexpr int kProgressTimerMs = 100;
// How long the end of the window waits for a download to notice its abort: the worker checks
// at every received block and at least once a second.
constexpr int kWorkerStopWaitMs = 3000;
constexpr std::size_t kFolderTextUnits = 259;

// The folder as the launched installer receives it: at most 259 UTF-16 units, never half of a
// surrogate pair, converted to UTF-8 as a whole (the request signer's per-unit conversion
// would turn a character outside the BMP into two invalid sequences).
std::string LaunchFolder(QString folder)
{
    if (folder.size() > static_cast<qsizetype>(kFolderTextUnits)) {
        qsizetype units = static_cast<qsizetype>(kFolderTextUnits);
        if (folder.at(units - 1).isHighSurrogate())
            --units;
        folder.truncate(units);
    }
    return folder.toStdString();
}

void ShowHide(QWidget* widget, bool show)
{
    if (widget)
        widget->setVisible(show);
}

}  // namespace

CInstallerWindowBase::CInstallerWindowBase(QWidget* parent) : QDialog(parent) {}

CInstallerWindowBase::~CInstallerWindowBase()
{
    // Before the run folder goes with the members: a worker that outlived its wait finds the
    // folder gone and can neither create nor move a file into it.
    EndDownload();
}

void CInstallerWindowBase::SetDownloadOrder(DownloadOrder order)
{
    m_payload = std::move(order.payload);
    m_runFolder = std::move(order.runFolder);
    m_strInstallerPath = std::move(order.installerPath);
}

bool CInstallerWindowBase::OnCommand(WPARAM wParam, LPARAM)
{
    // Only clicks (notification 0) are commands here; there is nothing else to hand other
    // notifications to.
    if (HIWORD(wParam) != 0)
        return false;
    switch (LOWORD(wParam)) {
        case res::IDC_INSTALL:
            return InstallCommand();
        case res::IDC_AGREE:
            return AgreementToggle();
        case res::IDC_LICENSE_LINK:
            return LicenceDisplay();
        default:
            return true;
    }
}

bool CInstallerWindowBase::event(QEvent* event)
{
    const auto* message = CWindowMessage::From(event);
    if (!message)
        return QDialog::event(event);
    if (message->m_nMessage == WM_DOWNLOAD_FINISHED) {
        // Once the window has ended, a late message of a worker has nothing to act on.
        if (!m_bEnded)
            OnDownloadFinished(message->m_wParam, message->m_lParam);
    } else {
        OnWindowMessage(*message);
    }
    return true;
}

void CInstallerWindowBase::OnWindowMessage(const CWindowMessage&) {}

void CInstallerWindowBase::done(int result)
{
    m_bEnded = true;
    EndDownload();
    // After EndDownload, as in the destructor. A launched installer has released it already.
    m_runFolder.Remove();
    QDialog::done(result);
}

void CInstallerWindowBase::EndDownload()
{
    auto* worker = static_cast<CHttpFileObject*>(m_pDownloadGuard.data());
    if (!worker)
        return;
    m_pDownloadGuard = nullptr;
    worker->Abandon(kWorkerStopWaitMs);
}

bool CInstallerWindowBase::InstallCommand()
{
    if (g_bAgreed == 0 || m_bInstallStarted)
        return true;
    m_bInstallStarted = true;

    ShowHide(m_stcDownloading, true);
    ShowHide(m_stcPercent, true);
    ShowHide(m_progress, true);
    ShowHide(m_editFolder, false);
    ShowHide(m_pngAgree, false);
    ShowHide(m_stcAgreeText, false);
    ShowHide(m_stcLicenseLink, false);
    ShowHide(m_pngInstall, false);
    ShowHide(m_stcNetworkHint, true);
    // The hidden folder field must not keep the keyboard: keys typed during the download
    // would change the folder the installer is launched with, unseen.
    setFocus(Qt::OtherFocusReason);

    m_nTimerId = startTimer(kProgressTimerMs);
    if (m_stcPercent)
        m_stcPercent->setText(QStringLiteral("0%"));

    m_pDownloadThread = CHttpFileObject::BeginThread();
    m_pDownloadGuard = m_pDownloadThread;
    if (m_pDownloadThread) {
        m_pDownloadThread->m_hProgressWnd = m_progress;
        if (m_pDownloadThread->Init(m_payload))
            m_pDownloadThread->StartDownload(m_strInstallerPath);
    } else {
        // No worker, no download: the window reports it as the failed download it is.
        CWindowMessage::Post(this, WM_INSTALLER_ERROR, 5);
    }

    ReportUsageEvent(u"S2_d01");
    return true;
}

void CInstallerWindowBase::timerEvent(QTimerEvent* event)
{
    if (m_nTimerId != 0 && event->timerId() == m_nTimerId) {
        OnTimer(kProgressTimer);
        return;
    }
    QDialog::timerEvent(event);
}

void CInstallerWindowBase::OnTimer(int id)
{
    if (id != kProgressTimer || !m_progress || !m_stcPercent)
        return;
    int lower = 0;
    int upper = 0;
    m_progress->GetRange(lower, upper);
    const int pos = m_progress->GetPos();
    if (pos < upper) {
        m_progress->SetPos(pos);  // the same position again: changes nothing, draws nothing
    } else {
        killTimer(m_nTimerId);
        m_nTimerId = 0;
    }
    const int percent = upper != 0 ? pos * 100 / upper : 0;
    m_stcPercent->setText(QString::number(percent) + QLatin1Char('%'));
    // The label is transparent: hiding and showing it repaints the background beneath.
    m_stcPercent->hide();
    m_stcPercent->show();
}

bool CInstallerWindowBase::AgreementToggle()
{
    const bool agree = g_bAgreed == 0;
    std::unique_ptr<QImage> install(
        LoadPngResourceImage(agree ? res::IDP_INSTALL : res::IDP_INSTALL_GREY));
    std::unique_ptr<QImage> box(
        LoadPngResourceImage(agree ? res::IDP_AGREE_TICKED : res::IDP_AGREE_EMPTY));
    if (m_pngInstall)
        m_pngInstall->m_pImage = install.get();
    if (m_pngAgree)
        m_pngAgree->m_pImage = box.get();
    // The statics now show the new pictures; the ones this toggle loaded before are unused.
    m_pInstallImage = std::move(install);
    m_pAgreeImage = std::move(box);
    g_bAgreed = agree ? 1 : 0;
    if (m_pngAgree) {
        m_pngAgree->update();
        m_pngAgree->NotifyAccessibleState();
    }
    if (m_pngInstall)
        m_pngInstall->update();
    return true;
}

bool CInstallerWindowBase::LicenceDisplay()
{
    CDialogP licence(this);
    licence.exec();
    return true;
}

long CInstallerWindowBase::OnDownloadFinished(WPARAM, LPARAM)
{
    const std::string folder = LaunchFolder(m_editFolder ? m_editFolder->text() : QString());
    const bool launched =
        platform::LaunchDetached(m_strInstallerPath, {folder + "|online_install"});
    platform::RunLog::Note("launch", m_strInstallerPath + " \"" + folder + "|online_install\": " +
                                         (launched ? "started" : "could not be started"));
    if (!launched) {
        const std::unique_ptr<QMessageBox> box(
            NewPlainMessageBox(QString::fromUtf8("安装程序启动失败！"), QMessageBox::Ok, this));
        box->exec();
        done(IDCLOSE);
        return 0;
    }
    m_runFolder.Release();  // the installer runs from there
    done(IDCLOSE);
    ReportUsageEvent(u"S2_d02");
    return 0;
}

void CInstallerWindowBase::ReportUsageEvent(const char16_t* code)
{
    ServiceClient& client = m_pServiceClient ? *m_pServiceClient : ServiceClient::Instance();
    std::string reply;
    client.Call(reply, kServiceTimeoutSeconds, u"v1/userop/add",
                UsageEventParameters(code, m_strMacAddress));
}
