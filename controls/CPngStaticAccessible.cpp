/*
 * Builds the accessible interface of each CPngStatic. A factory that is installed once answers
 * only for that class. The interface reads the role and the checked state from the control each
 * time it is asked, and turns the press or toggle action into a queued Click.
 */
#include "controls/CPngStaticAccessible.h"

#include <QMetaObject>
#include <QPointer>
#include <mutex>

#include "controls/CPngStatic.h"

namespace {

// Both the class name and the cast must match. Any other object gets nullptr, so Qt goes on to its
// other factories.
QAccessibleInterface* PngStaticFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("CPngStatic"))
        if (auto* control = qobject_cast<CPngStatic*>(object))
            return new CPngStaticAccessible(control);
    return nullptr;
}

}  // namespace

void InstallPngStaticAccessibleFactory()
{
    static std::once_flag once;
    // Every CPngStatic constructor calls this, and call_once installs the factory a single time
    // per process.
    std::call_once(once, [] { QAccessible::installFactory(&PngStaticFactory); });
}

CPngStaticAccessible::CPngStaticAccessible(CPngStatic* control)
    : QAccessibleWidget(control, control->AccessibleRole())
{
}

CPngStatic* CPngStaticAccessible::Control() const
{
    return static_cast<CPngStatic*>(widget());
}

QAccessible::Role CPngStaticAccessible::role() const
{
    // The role is read from the control on each call, so a SetAccessibleRole made after this
    // interface was built is still reported.
    return Control()->AccessibleRole();
}

QAccessible::State CPngStaticAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    // A control with no checked callback gets the base state unchanged.
    if (const auto checked = Control()->AccessibleChecked()) {
        state.checkable = true;
        state.checked = *checked;
    }
    return state;
}

QString CPngStaticAccessible::ClickAction() const
{
    switch (Control()->AccessibleRole()) {
        case QAccessible::PushButton:
            return pressAction();
        case QAccessible::CheckBox:
            return toggleAction();
        default:
            return {};
    }
}

QStringList CPngStaticAccessible::actionNames() const
{
    QStringList names = QAccessibleWidget::actionNames();
    // The click action is put first, and only while the control is enabled.
    if (const QString click = ClickAction(); !click.isEmpty() && Control()->isEnabled())
        names.prepend(click);
    return names;
}

void CPngStaticAccessible::doAction(const QString& actionName)
{
    // The isEmpty test matters because ClickAction is empty for other roles, so an empty name
    // would otherwise match it and click the static.
    if (actionName.isEmpty() || actionName != ClickAction()) {
        QAccessibleWidget::doAction(actionName);
        return;
    }
    // Queued: the click may open a modal box, which must not run inside the accessibility
    // request that asked for it.
    QPointer<CPngStatic> control(Control());
    QMetaObject::invokeMethod(
        control,
        [control] {
            // The control may be destroyed before the queued call runs; the QPointer is then null
            // and nothing happens.
            if (control)
                control->Click();
        },
        Qt::QueuedConnection);
}
