// A folder's names as the Qt tests compare them: sorted, hidden ones too.
#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

inline QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}
