// The version query at start: which full installer to fetch, and where to put it.
#include <QCoreApplication>
#include <cstdio>

#include "app/COnlineInstallerDlg.h"
#include "platform/Platform.h"
#include "platform/RunLog.h"
#include "release/ReleaseSignature.h"
#include "release/VersionReply.h"
#include "resources/ResourceIds.h"
#include "service/InstallerFileName.h"
#include "service/ServiceClient.h"
#include "service/TextConversion.h"

namespace {

constexpr std::uint32_t kClockRefused = 1009;

// The start of a reply, printable, for a cause that says what came instead of a version reply.
std::string Excerpt(const std::string& reply)
{
    constexpr std::size_t kShown = 48;
    std::string shown;
    for (std::size_t k = 0; k < reply.size() && k < kShown; ++k) {
        const unsigned char c = static_cast<unsigned char>(reply[k]);
        shown += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    return "\"" + shown + (reply.size() > kShown ? "...\"" : "\"");
}

std::string PayloadText(const download::Payload& payload)
{
    return payload.url + (payload.size ? "; size " + std::to_string(*payload.size) : "") +
           (payload.sha256 ? "; sha256 " + *payload.sha256 : "") +
           (payload.mirrors ? "; mirrors " + std::to_string(payload.mirrors->size()) : "");
}

}  // namespace

void COnlineInstallerDlg::VersionQueryFailed(const std::string& cause)
{
    // The first cause is the one that decided; a later one follows from it.
    if (!m_strFailureCause.empty())
        return;
    m_strFailureCause = "version query failed: " + cause;
    platform::RunLog::Note("version", m_strFailureCause);
    const std::string log = platform::RunLog::ProcessPath();
    std::fprintf(stderr, "vantora-online-installer: %s; run log: %s\n", m_strFailureCause.c_str(),
                 log.empty() ? "none" : log.c_str());
    CWindowMessage::Post(this, WM_INSTALLER_ERROR, 5, 0);
}

bool COnlineInstallerDlg::QueryInstallerVersion()
{
    // With a release key the request carries a nonce of its own, which the signed reply must
    // name: no answer obtained before this request can stand for it. Without a generator there
    // is no fresh nonce, and the query ends like one whose service cannot be reached.
    std::string nonce;
    std::u16string params;
    if (!m_strReleasePublicKey.empty()) {
        nonce = release::NewReleaseNonce().value_or(std::string());
        params = u"nonce=" + Utf8ToWide(nonce);
    }
    platform::RunLog::Note("version", std::string("release key: ") + (m_strReleasePublicKey.empty()
                                                                          ? "none (the reply is "
                                                                            "not checked)"
                                                                          : "compiled in"));

    // Ask; the call's result shows only in what the reply holds.
    ServiceClient& service = m_pServiceClient ? *m_pServiceClient : ServiceClient::Instance();
    std::string reply;
    std::string timeStamp;
    ServiceCallReport call;
    if (m_strReleasePublicKey.empty() || !nonce.empty()) {
        service.Call(reply, kServiceTimeoutSeconds, u"v1/version/return_version", params,
                     &timeStamp, &call);
        platform::RunLog::Note("version", "POST " + call.address + "; certificates: " +
                                              call.certificates + "; proxy: " + call.proxy);
        platform::RunLog::Note("version", call.cause.empty()
                                              ? "answered HTTP " + std::to_string(call.status) +
                                                    ", " + std::to_string(reply.size()) + " bytes"
                                              : "no answer: " + call.cause);
    } else {
        call.cause = "no fresh nonce for the request (the system's random source failed)";
    }

    // With a release key, only a reply signed for this very request is followed: a changed
    // reply, or one made for another request, names a build the vendor did not send for it.
    release::VersionReply version = release::ParseVersionReply(reply);
    const bool trusted =
        m_strReleasePublicKey.empty() ||
        release::ReleaseSignatureHolds(version, m_strReleasePublicKey, timeStamp, nonce);

    // A reply that does not parse, or that has a shape we cannot use, is reported once the
    // window's loop runs; reading goes on with what could be read. Where no answer came, that
    // is the cause.
    if (!version.wellFormed)
        VersionQueryFailed(!call.cause.empty()
                               ? call.cause
                               : "the service's reply is not a version reply: " + Excerpt(reply));
    else
        platform::RunLog::Note("version", "code " + std::to_string(version.code) + "; payload " +
                                              PayloadText(version.payload));
    if (!m_strReleasePublicKey.empty())
        platform::RunLog::Note("version",
                               std::string("signature ") + (trusted ? "holds for this request"
                                                            : version.signature ? "does not hold"
                                                                                : "missing"));

    if (version.code == kClockRefused) {
        platform::RunLog::Note("version", "the service refused the machine's clock");
        MessageBox(QStringLiteral("您的电脑系统时间不正确,请修改！"), QString(), QMessageBox::Ok);
        done(IDCLOSE);
        return false;
    }

    // An untrusted reply ends the same way, and leaves nothing behind to download.
    if (!trusted) {
        if (version.wellFormed)
            VersionQueryFailed(version.signature
                                   ? "the version reply's signature does not hold for this "
                                     "request"
                                   : "the version reply carries no signature");
        return true;
    }

    DownloadOrder order{std::move(version.payload), {}, {}};
    // A reply reported as an error leaves nowhere to download to.
    if (version.wellFormed) {
        // The installer is downloaded and run in a folder of this run's own: nothing that
        // anyone left in a shared temporary folder can stand in its way or in its place.
        // Without one there is nowhere to download to (standard error says why).
        order.runFolder = platform::RunFolder::Make();
        if (!order.runFolder.Empty()) {
            order.installerPath = order.runFolder.Path() + InstallerFileName(order.payload.url);
            platform::RunLog::Note("version", "run folder " + order.runFolder.Path());
        } else {
            VersionQueryFailed(
                "no folder for this run's download (standard error names the "
                "places passed over)");
        }
    }
    SetDownloadOrder(std::move(order));
    return true;
}
