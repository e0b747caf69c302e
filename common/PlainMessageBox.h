// The program's message boxes: no icon, a fixed text, standard buttons, and the application's
// name as caption unless one is given. One builder, so every box looks and reads the same.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// A new box owned by `owner` (which deletes it with itself), not yet shown.
QMessageBox* NewPlainMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                QWidget* owner, const QString& caption = QString());
