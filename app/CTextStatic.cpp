/*
 * Shows a template static's text; with notify, presses and releases go through StaticClick and a
 * completed click is delivered with the control's id, otherwise the label is transparent to mouse
 * events.
 */
#include "app/CTextStatic.h"

#include <QMouseEvent>

CTextStatic::CTextStatic(int id, const QString& text, bool notify, QWidget* parent)
    : QLabel(text, parent), m_nId(id)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAutoFillBackground(false);
    if (!notify)
        setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CTextStatic::mousePressEvent(QMouseEvent* event)
{
    // A press the click tracker does not take is ignored, so Qt passes it on to the parent widget.
    if (!m_click.Press(event))
        event->ignore();
}

void CTextStatic::mouseReleaseEvent(QMouseEvent* event)
{
    bool clicked = false;
    if (!m_click.Release(*this, event, clicked))
        event->accept();
    if (clicked)
        StaticClick::Deliver(this, m_nId);  // last statement: the command may delete us
}
