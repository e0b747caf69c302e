/*
 * Provides the proxy credentials prompt: a dialog that collects a user name and password for a
 * proxy, and a callback installed in platform::ProxyCredentials that shows it. On the GUI thread
 * the callback runs the dialog directly. On any other thread it queues the dialog to the
 * application object's thread and blocks on a shared Pending record until the GUI thread stores
 * the answer. Cancel, quit or a missing application give std::nullopt.
 */
#include "common/ProxyCredentialsDialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/ThreadHandOff.h"
#include "platform/ProxyCredentials.h"

namespace {

using Secret = platform::ProxyCredentials::Secret;

// Shows the dialog on the calling (GUI) thread until the user answers.
std::optional<Secret> AskHere(const QString& proxy, bool again)
{
    // The dialog has no owner and lives on this stack frame; exec runs a nested event loop until
    // it is accepted or rejected.
    ProxyCredentialsDialog dialog(proxy, again);
    // An application that ends while the prompt is open ends it as cancelled, and a worker
    // waiting for the answer goes on to its end.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &dialog,
                     &QDialog::reject);
    // Cancel, Esc and the aboutToQuit reject all return something other than Accepted, so each of
    // them yields std::nullopt.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return Secret{dialog.User().toStdString(), dialog.Password().toStdString()};
}

// What a worker waits for while the GUI thread asks.
struct Pending
{
    std::mutex mutex;
    std::condition_variable answered;
    // The wait predicate: if the GUI thread answers before the worker starts waiting, the worker
    // sees done already true and does not block, and spurious wakeups are ignored.
    bool done = false;
    std::optional<Secret> secret;
};

}  // namespace

ProxyCredentialsDialog::ProxyCredentialsDialog(const QString& proxy, bool again, QWidget* owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("proxyCredentials"));
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setModal(true);
    // The proxy's host and port, never any user part its address may carry.
    const QUrl address(proxy.contains(QStringLiteral("://")) ? proxy
                                                             : QStringLiteral("http://") + proxy);
    const QString where = address.port() > 0
                              ? address.host() + QLatin1Char(':') + QString::number(address.port())
                              : address.host();
    // `again` picks the text saying the previous credentials were refused instead of the plain
    // request.
    auto* text = new QLabel(again ? QStringLiteral("代理服务器未接受该用户名或密码，请重新输入")
                                  : QStringLiteral("代理服务器需要身份验证"),
                            this);
    text->setObjectName(QStringLiteral("proxyCredentialsText"));
    auto* host = new QLabel(where, this);
    host->setObjectName(QStringLiteral("proxyCredentialsHost"));
    m_pUser = new QLineEdit(this);
    m_pUser->setObjectName(QStringLiteral("proxyUser"));
    m_pPassword = new QLineEdit(this);
    m_pPassword->setObjectName(QStringLiteral("proxyPassword"));
    m_pPassword->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("用户名"), m_pUser);
    form->addRow(QStringLiteral("密码"), m_pPassword);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(host);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Focus starts in the user field, so typing begins there when the dialog opens.
    m_pUser->setFocus();
}

QString ProxyCredentialsDialog::User() const
{
    return m_pUser->text();
}

QString ProxyCredentialsDialog::Password() const
{
    return m_pPassword->text();
}

void ProxyCredentialsDialog::InstallAsPrompt()
{
    platform::ProxyCredentials::Instance().SetPrompt(
        [](const std::string& proxy, bool again) -> std::optional<Secret> {
            QCoreApplication* app = QCoreApplication::instance();
            // Without an application there is no GUI thread to ask, so the request counts as
            // cancelled.
            if (!app)
                return std::nullopt;
            const QString where = QString::fromStdString(proxy);
            // On the GUI thread the dialog must run directly: queuing it and waiting here would
            // block the very thread that has to run the queued call.
            if (QThread::currentThread() == app->thread())
                return AskHere(where, again);
            // Shared ownership keeps Pending alive for both the queued call and this waiting
            // thread, whichever finishes last.
            auto pending = std::make_shared<Pending>();
            InvokeQueued(app, [pending, where, again] {
                std::optional<Secret> secret = AskHere(where, again);
                std::lock_guard lock(pending->mutex);
                pending->secret = std::move(secret);
                pending->done = true;
                pending->answered.notify_all();
            });
            std::unique_lock lock(pending->mutex);
            // Blocks until the queued call has stored the answer; a quit while the dialog is open
            // rejects it, so the worker still receives std::nullopt.
            pending->answered.wait(lock, [&pending] { return pending->done; });
            std::optional<Secret> secret = std::move(pending->secret);
            // The moved-from optional stays engaged with emptied strings, so it is reset
            // explicitly.
            pending->secret.reset();
            return secret;
        });
}

void ProxyCredentialsDialog::Uninstall()
{
    platform::ProxyCredentials::Instance().SetPrompt({});
}
