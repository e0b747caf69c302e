// Shows one picture, unscaled, from the top-left corner; never erases what lies beneath.
#pragma once

#include <QAccessible>
#include <QWidget>
#include <functional>
#include <optional>

#include "controls/StaticClick.h"

class QImage;

class CPngStatic : public QWidget
{
    Q_OBJECT
public:
    // `notify`: the static reports clicks to its command target (SS_NOTIFY); without it the
    // static is transparent for the mouse, so presses reach the window beneath.
    CPngStatic(int id, bool notify, QWidget* parent = nullptr);

    int GetDlgCtrlID() const { return m_nId; }

    // What assistive technology reports for the static (a picture unless told otherwise); for a
    // check box, `checked` says whether it is ticked. The name is the widget's accessibleName.
    void SetAccessibleRole(QAccessible::Role role, std::function<bool()> checked = {});
    QAccessible::Role AccessibleRole() const { return m_accessibleRole; }
    std::optional<bool> AccessibleChecked() const;
    // Tells assistive technology that the checked state changed.
    void NotifyAccessibleState();

    // Delivers a click to the command target, as a press and release on the static would.
    void Click();

    const QImage* m_pImage = nullptr;  // not owned: the window keeps its images alive

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_nId;
    StaticClick m_click;
    QAccessible::Role m_accessibleRole = QAccessible::Graphic;
    std::function<bool()> m_checked;
};
