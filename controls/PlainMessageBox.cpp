/*
 * Makes a new icon-less message box, parented to `owner`, captioned with the application's display
 * name when no caption is given.
 */
#include "controls/PlainMessageBox.h"

#include <QGuiApplication>

QMessageBox* NewPlainMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                QWidget* owner, const QString& caption)
{
    return new QMessageBox(QMessageBox::NoIcon,
                           caption.isEmpty() ? QGuiApplication::applicationDisplayName() : caption,
                           text, buttons, owner);
}
