// Stands in for the installer window: keeps every window message posted to it, in order.
#pragma once

#include <QPair>
#include <QVector>
#include <QWidget>

#include "common/CWindowMessage.h"

class MessageSink : public QWidget
{
public:
    QVector<QPair<unsigned, WPARAM>> messages;

protected:
    bool event(QEvent* event) override
    {
        if (const auto* message = CWindowMessage::From(event)) {
            messages.append({message->m_nMessage, message->m_wParam});
            return true;
        }
        return QWidget::event(event);
    }
};
