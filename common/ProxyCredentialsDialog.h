// The prompt a proxy's 407 earns: a plain dialog in the message boxes' style, with the user's
// name and password for that proxy, "确定" and "取消". Installed once as the process's prompt
// (platform::ProxyCredentials), it runs on the GUI thread: directly when asked there (the version
// query), else through the event queue while the asking thread waits (the download worker).
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QLabel;

class ProxyCredentialsDialog : public QDialog
{
    Q_OBJECT

public:
    // `again`: the last credentials were refused, and the dialog says so.
    ProxyCredentialsDialog(const QString& proxy, bool again, QWidget* owner = nullptr);

    QString User() const;
    QString Password() const;

    // Makes this dialog the prompt of every request of the process (service and download).
    static void InstallAsPrompt();
    // Removes it again: a 407 is then final.
    static void Uninstall();

private:
    QLineEdit* m_pUser = nullptr;
    QLineEdit* m_pPassword = nullptr;
};
