/*
 * Shows a Yes/No message box over `owner` and returns true only when the answer was Yes.
 */
#include "controls/CloseQuestion.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include "controls/PlainMessageBox.h"

bool AskCloseQuestion(QWidget* owner)
{
    QPointer<QMessageBox> box =
        NewPlainMessageBox(QStringLiteral("确定要退出吗?"), QMessageBox::Yes | QMessageBox::No,
                           owner, QStringLiteral("Vantora2.0安装"));
    // If the owner's window is a dialog that finishes while the box is open, the box closes with
    // No, so the question ends together with the dialog.
    if (auto* window = owner ? qobject_cast<QDialog*>(owner->window()) : nullptr)
        QObject::connect(window, &QDialog::finished, box, [box] { box->done(QMessageBox::No); });
    const int answer = box->exec();
    delete box;  // null when the owner went away meanwhile
    return answer == QMessageBox::Yes;
}
