/*
 * Turns a left press and release on a static into a command. Press sets m_bPressed, and Release
 * reads and clears it, so a release without a press on the same static never counts. Deliver walks
 * up the parents and stops at the first CCommandTarget.
 */
#include "controls/StaticClick.h"

#include <QMouseEvent>
#include <QWidget>

#include "common/CWindowMessage.h"

bool StaticClick::Press(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    m_bPressed = true;
    event->accept();
    return true;
}

bool StaticClick::Release(const QWidget& self, QMouseEvent* event, bool& clicked)
{
    clicked = false;
    if (event->button() != Qt::LeftButton)
        return false;
    // A press dragged off the static before release is no click.
    clicked = m_bPressed && self.rect().contains(event->position().toPoint());
    m_bPressed = false;
    event->accept();
    return true;
}

void StaticClick::Deliver(QWidget* from, int id)
{
    for (QWidget* w = from->parentWidget(); w; w = w->parentWidget()) {
        if (auto* target = dynamic_cast<CCommandTarget*>(w)) {
            target->OnCommand(MAKEWPARAM(static_cast<unsigned>(id), 0), 0);
            return;
        }
    }
}
