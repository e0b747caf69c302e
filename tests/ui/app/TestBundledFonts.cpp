// Fonts beside the executable join the application font's families after the desktop's own;
// a folder without fonts, or with a file that is no font, changes nothing.
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <QtTest>

#include "app/BundledFonts.h"

namespace {

// A font every Debian system with fontconfig has (fonts-dejavu-core comes with it).
const char* const kSystemFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

}  // namespace

class TestBundledFonts : public QObject
{
    Q_OBJECT

private slots:
    void init() { QApplication::setFont(m_original); }

    void WithoutFontsNothingChanges_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::newRow("no folder") << QStringList{QStringLiteral("-")};
        QTest::newRow("empty folder") << QStringList{};
        QTest::newRow("not a font") << QStringList{QStringLiteral("broken.ttf")};
        QTest::newRow("other files") << QStringList{QStringLiteral("LICENSE.txt")};
    }

    void WithoutFontsNothingChanges()
    {
        QFETCH(QStringList, files);
        QTemporaryDir dir;
        QString folder = dir.path();
        if (files == QStringList{QStringLiteral("-")})
            folder += QStringLiteral("/missing");
        for (const QString& name : files) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a font at all");
        }
        const QStringList before = QApplication::font().families();
        QVERIFY(RegisterBundledFonts(folder).isEmpty());
        QCOMPARE(QApplication::font().families(), before);
    }

    void FontsFollowTheDesktopsFamily()
    {
        if (!QFile::exists(QString::fromLatin1(kSystemFont)))
            QSKIP("no DejaVu Sans on this system to stand in for a bundled font");
        QTemporaryDir dir;
        QVERIFY(QFile::copy(QString::fromLatin1(kSystemFont), dir.filePath("bundled.ttf")));
        QFont desktop = QApplication::font();
        desktop.setFamilies({QStringLiteral("Some Desktop Sans")});
        QApplication::setFont(desktop);

        QCOMPARE(RegisterBundledFonts(dir.path()), QStringList{QStringLiteral("DejaVu Sans")});
        const QStringList chain = {QStringLiteral("Some Desktop Sans"),
                                   QStringLiteral("DejaVu Sans")};
        QCOMPARE(QApplication::font().families(), chain);
        // The window's font is made from the application font, so it carries the chain too.
        QWidget widget;
        QCOMPARE(widget.font().families(), chain);
        // Registering again adds the family once only.
        RegisterBundledFonts(dir.path());
        QCOMPARE(QApplication::font().families(), chain);
    }

private:
    QFont m_original = QApplication::font();
};

QTEST_MAIN(TestBundledFonts)
#include "TestBundledFonts.moc"
