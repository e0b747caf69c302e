/*
 * Gives the window's install, close and minimise image controls a spoken name and the push-button
 * role, and the agreement control a name and a check-box role whose checked state a callback reads
 * from g_bAgreed.
 */
#include "app/AccessibleNames.h"

#include "app/COnlineInstallerDlg.h"
#include "controls/CPngStatic.h"
#include "resources/ResourceIds.h"

void DescribeForAssistiveTechnology(const COnlineInstallerDlg& dlg)
{
    const struct
    {
        int id;
        const char* name;
    } buttons[] = {
        {res::IDC_INSTALL, "立即安装"},
        {res::IDC_CLOSE, "关闭"},
        {res::IDC_MINIMIZE, "最小化"},
    };
    for (const auto& button : buttons) {
        // An absent id or a control of another class casts to null and is skipped.
        if (auto* control = qobject_cast<CPngStatic*>(dlg.Control(button.id))) {
            control->setAccessibleName(QString::fromUtf8(button.name));
            control->SetAccessibleRole(QAccessible::PushButton);
        }
    }
    if (auto* agree = qobject_cast<CPngStatic*>(dlg.Control(res::IDC_AGREE))) {
        agree->setAccessibleName(QStringLiteral("阅读并同意"));
        agree->SetAccessibleRole(QAccessible::CheckBox, [] { return g_bAgreed != 0; });
    }
}
