/*
 * Loads a folder's font files into Qt's font database and appends their families to the
 * application font's, and names the fonts folder beside the executable.
 */
#include "app/BundledFonts.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>

QStringList RegisterBundledFonts(const QString& folder)
{
    const QDir dir(folder);
    QStringList added;
    const QStringList files =
        dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
        // A file Qt cannot load is passed over; a family shared by two files is added once.
        if (id < 0)
            continue;
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (!added.contains(family))
                added << family;
    }
    if (added.isEmpty())
        return added;
    QFont font = QApplication::font();
    QStringList families = font.families();
    // An empty families list still keeps the font's own family first, so bundled ones stay
    // fallbacks.
    if (families.isEmpty())
        families << font.family();
    for (const QString& family : added)
        if (!families.contains(family))
            families << family;
    font.setFamilies(families);
    QApplication::setFont(font);
    return added;
}

QString BundledFontsFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/fonts");
}
