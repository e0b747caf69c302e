// Fonts shipped beside the executable: the packaged installer carries a subset CJK font so that
// its Chinese texts draw on a desktop without one.
#pragma once

#include <QString>
#include <QStringList>

// Registers every .ttf and .otf file of `folder` with Qt and appends their families to the
// application font's families, after the desktop's own: Qt then draws from them only the glyphs
// the desktop's font lacks. Without such files (a build folder, no fonts/ beside the
// executable) nothing changes. Returns the families added.
QStringList RegisterBundledFonts(const QString& folder);

// The folder the packaged installer keeps its fonts in: fonts/ beside the executable.
QString BundledFontsFolder();
