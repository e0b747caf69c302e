// The installer window's installation half: the install command and the progress timer, the
// agreement box and licence link, the download order and the launch after the download, and
// the routing of the commands and window messages these take. COnlineInstallerDlg (app/)
// derives from it and adds start-up, skin, layout, the error box and closing.
//
// What it shares with the window: the children named below (the window creates, places and
// skins them; this class only shows, hides, repaints and reads them), the timer, the download
// order the version query sets, and the end of the window (done). A base class rather than an
// interface, since an interface would have to hand out nearly all of that; as it is, install/
// includes nothing of app/, and a test window derived from this class stands in for the rest.
//
// When the worker cannot be set up (its thread does not start, or libcurl does not initialise)
// no transfer runs and nothing is posted: the window stays in its download view, bar and
// percentage at 0%, until the user closes it; a thread that did not start is reported as a
// failed download instead.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/CWindowMessage.h"

class CHttpFileObject;
class CMyProgressCtrl;
class CPictureEx;
class CPngStatic;
class MyEditBrowseCtrl;
class QImage;
class QLabel;
class ServiceClient;

// 1 while the licence agreement is accepted; every run starts accepted.
extern int g_bAgreed;

// What the version query orders downloaded, and where to.
struct DownloadOrder
{
    std::string url;
    std::optional<std::uint64_t> size;  // the payload's length, when the reply named it
    std::optional<std::string> sha256;  // its SHA-256, lower case, when the reply named it
    std::string runFolder;              // the folder made for this run; empty: none
    std::string installerPath;          // runFolder plus the file name; empty: nowhere
};

class CInstallerWindowBase : public QDialog, public CCommandTarget
{
    Q_OBJECT
public:
    explicit CInstallerWindowBase(QWidget* parent = nullptr);
    ~CInstallerWindowBase() override;

    QIcon m_hIcon;
    QLabel* m_stcDownloading = nullptr;     // 1008
    QLabel* m_stcPercent = nullptr;         // 1009
    CMyProgressCtrl* m_progress = nullptr;  // 1010
    CHttpFileObject* m_pDownloadThread = nullptr;
    std::string m_strDownloadUrl;
    std::string m_strInstallerPath;
    // The folder made for this run (platform::MakeRunFolder) that holds the installer path.
    // The window removes it, with what it holds, when it ends without having launched the
    // installer; a launched installer keeps it, since it runs from there.
    std::string m_strRunFolder;
    // The payload's length and SHA-256 from the version reply, when it named them.
    std::optional<std::uint64_t> m_nDownloadSize;
    std::optional<std::string> m_strDownloadSha256;
    CPictureEx* m_picBanner = nullptr;         // 1032
    CPngStatic* m_pngLogo = nullptr;           // 1034
    CPngStatic* m_pngClose = nullptr;          // 1036
    CPngStatic* m_pngMinimize = nullptr;       // 1035
    CPngStatic* m_pngDownload = nullptr;       // 1037
    CPngStatic* m_pngInstall = nullptr;        // 1038
    MyEditBrowseCtrl* m_editFolder = nullptr;  // 1041
    CPngStatic* m_pngAgree = nullptr;          // 1042
    QLabel* m_stcAgreeText = nullptr;          // 1043
    QLabel* m_stcLicenseLink = nullptr;        // 1044
    QLabel* m_stcNetworkHint = nullptr;        // 1050
    std::u16string m_strMacAddress;

    // The client of the usage events; nullptr means ServiceClient::Instance() (tests point it
    // at a local service).
    ServiceClient* m_pServiceClient = nullptr;

    // Sets the order's members in one step; the version query calls it once.
    void SetDownloadOrder(DownloadOrder order);

    // The commands of the installation's controls (clicks only): the install button, the
    // agreement box and the licence link. Every other command is consumed: nothing but
    // done(IDCLOSE) ends this window.
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;

    // Ends the window; a download still running is stopped first (see EndDownload), and the
    // run's folder goes unless the installer was launched from it.
    void done(int result) override;
    bool HasEnded() const { return m_bEnded; }

protected:
    // Takes the window messages: WM_DOWNLOAD_FINISHED launches (unless the window has ended);
    // every other one goes to OnWindowMessage.
    bool event(QEvent* event) override;
    virtual void OnWindowMessage(const CWindowMessage& message);

    // Installation branches of the command dispatch; each returns TRUE.
    bool InstallCommand();   // 1038
    bool AgreementToggle();  // 1042
    bool LicenceDisplay();   // 1044

    void timerEvent(QTimerEvent* event) override;  // timer 1 -> OnTimer(1)
    void OnTimer(int id);
    long OnDownloadFinished(WPARAM wParam, LPARAM lParam);

    // The usage event "S2_d01" / "S2_d02" with m_strMacAddress; waits up to 3 s.
    void ReportUsageEvent(const char16_t* code);

    // Stops a running download: its pending progress calls are cancelled, its transfer aborted
    // and its private file removed, waiting a bounded time for its thread. Safe to repeat.
    void EndDownload();

    int m_nTimerId = 0;  // Qt's id of logical timer 1
    bool m_bEnded = false;

private:
    // Removes m_strRunFolder unless the installer was started from it.
    void DiscardRunFolder();

    QPointer<QObject> m_pDownloadGuard;  // the worker while it exists (it deletes itself)
    bool m_bInstallStarted = false;
    bool m_bLaunched = false;
    // The pictures the agreement toggle loaded last; the ones they replaced are freed.
    std::unique_ptr<QImage> m_pInstallImage;
    std::unique_ptr<QImage> m_pAgreeImage;
};
