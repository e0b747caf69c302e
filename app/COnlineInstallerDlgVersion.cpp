// The version query at start: which full installer to fetch, and where to put it.
#include <QCoreApplication>

#include "app/COnlineInstallerDlg.h"
#include "app/ReleaseSignature.h"
#include "app/VersionReply.h"
#include "platform/Platform.h"
#include "resources/ResourceIds.h"
#include "service/InstallerFileName.h"
#include "service/ServiceClient.h"
#include "service/TextConversion.h"

namespace {

constexpr std::uint32_t kClockRefused = 1009;

}  // namespace

bool COnlineInstallerDlg::QueryInstallerVersion()
{
    // With a release key the request carries a nonce of its own, which the signed reply must
    // name: no answer obtained before this request can stand for it. Without a generator there
    // is no fresh nonce, and the query ends like one whose service cannot be reached.
    std::string nonce;
    std::u16string params;
    if (!m_strReleasePublicKey.empty()) {
        nonce = NewReleaseNonce().value_or(std::string());
        params = u"nonce=" + Utf8ToWide(nonce);
    }

    // Ask; the call's result shows only in what the reply holds.
    ServiceClient& service = m_pServiceClient ? *m_pServiceClient : ServiceClient::Instance();
    std::string reply;
    std::string timeStamp;
    if (m_strReleasePublicKey.empty() || !nonce.empty())
        service.Call(reply, kServiceTimeoutSeconds, u"v1/version/return_version", params,
                     &timeStamp);

    // With a release key, only a reply signed for this very request is followed: a changed
    // reply, or one made for another request, names a build the vendor did not send for it.
    const VersionReply version = ParseVersionReply(reply);
    const bool trusted = m_strReleasePublicKey.empty() ||
                         ReleaseSignatureHolds(version, m_strReleasePublicKey, timeStamp, nonce);

    // A reply that does not parse, or that has a shape we cannot use, is reported once the
    // window's loop runs; reading goes on with what could be read.
    if (!version.wellFormed)
        CWindowMessage::Post(this, WM_INSTALLER_ERROR, 5, 0);

    if (version.code == kClockRefused) {
        MessageBox(QStringLiteral("您的电脑系统时间不正确,请修改！"), QString(), QMessageBox::Ok);
        done(IDCLOSE);
        return false;
    }

    // An untrusted reply ends the same way, and leaves nothing behind to download.
    if (!trusted) {
        if (version.wellFormed)
            CWindowMessage::Post(this, WM_INSTALLER_ERROR, 5, 0);
        return true;
    }

    DownloadOrder order{version.url, version.size, version.sha256, {}, {}};
    // A reply reported as an error leaves nowhere to download to.
    if (version.wellFormed) {
        // The installer is downloaded and run in a folder of this run's own: nothing that
        // anyone left in a shared temporary folder can stand in its way or in its place.
        // Without one there is nowhere to download to (standard error says why).
        if (const std::optional<std::string> folder = platform::MakeRunFolder()) {
            order.runFolder = *folder;
            order.installerPath = *folder + InstallerFileName(order.url);
        } else {
            CWindowMessage::Post(this, WM_INSTALLER_ERROR, 5, 0);
        }
    }
    SetDownloadOrder(std::move(order));
    return true;
}
