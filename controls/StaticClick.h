// The click of a notify static, shared by the image and the text statics: a left press and a
// left release inside the static, delivered as a command with the static's control id to the
// nearest command target among its ancestors.
#pragma once

class QMouseEvent;
class QWidget;

class StaticClick
{
public:
    // A left press starts a click and is accepted; false for any other button, which the
    // static leaves to its default handling.
    bool Press(QMouseEvent* event);
    // True when this left release ends a click that stayed inside `self`; false for any other
    // button, which the static leaves to its default handling. A left release is accepted
    // either way.
    bool Release(const QWidget& self, QMouseEvent* event, bool& clicked);

    // Sends the command of control `id` to the nearest command target above `from`. Call it
    // last: the target may close or delete its window, and the static with it.
    static void Deliver(QWidget* from, int id);

private:
    bool m_bPressed = false;
};
