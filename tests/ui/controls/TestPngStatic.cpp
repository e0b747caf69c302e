// The image static: its picture over the parent's own pixels, cut at its edges, and where its
// clicks go.
#include <QPainter>
#include <QPointer>
#include <QtTest>

#include "common/CWindowMessage.h"
#include "controls/CPngStatic.h"

namespace {

// A parent that paints a checker pattern, so "the parent's pixels" differ from any flat fill
// the static might put down.
class CheckerWindow : public QWidget, public CCommandTarget
{
public:
    // Sixty by forty, large enough to hold every static geometry in the data rows.
    CheckerWindow() { resize(60, 40); }

    static QColor CheckerAt(int x, int y)
    {
        // Alternating squares of 3 pixels: (0,0) gives (0 + 0) % 2 = 0, yellow; (3,0) gives 1,
        // green.
        return ((x / 3 + y / 3) % 2) ? QColor(20, 160, 40) : QColor(230, 220, 10);
    }

    bool OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        commands.append({wParam, lParam});
        // Every command is recorded in order; the tests count them to prove one click sends
        // exactly one.
        return true;
    }

    QVector<QPair<WPARAM, LPARAM>> commands;
    // Presses that reach the window itself; a child that takes the press leaves this empty.
    QVector<QPoint> presses;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Filled pixel by pixel from CheckerAt, so the test can work out the parent's colour at
        // any point without reading it back.
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x)
                painter.fillRect(x, y, 1, 1, CheckerAt(x, y));
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        presses.append(event->position().toPoint());
    }
};

// 10 x 10, premultiplied: an opaque red left half, a half-transparent blue right half and a
// fully transparent last column.
QImage MakePicture()
{
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            // Half-transparent blue is premultiplied: blue 128 at alpha 128.
            QRgb p = x < 5 ? qRgba(200, 0, 0, 255) : qRgba(0, 0, 128, 128);
            if (x == 9)
                p = qRgba(0, 0, 0, 0);
            image.setPixel(x, y, p);
        }
    return image;
}

// Source-over of a premultiplied pixel onto an opaque one.
QColor Over(QRgb src, const QColor& dst)
{
    const int a = qAlpha(src);
    // Per channel, source plus destination times (255 - alpha) / 255. Blue half over yellow (230,
    // 220, 10): red 0 + 230 * 127 / 255 = 114, green 109, blue 128 + 4 = 132. The opaque red half
    // stays unchanged.
    auto mix = [a](int s, int d) { return s + d * (255 - a) / 255; };
    return QColor(mix(qRed(src), dst.red()), mix(qGreen(src), dst.green()),
                  mix(qBlue(src), dst.blue()));
}

bool Near(const QColor& a, const QColor& b)
{
    // A tolerance of 2 per channel absorbs rounding in the painter's blending; alpha is ignored.
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 &&
           qAbs(a.blue() - b.blue()) <= 2;
}

}  // namespace

class TestPngStatic : public QObject
{
    Q_OBJECT
private slots:
    void drawsOverParentCutAtItsEdges_data();
    void drawsOverParentCutAtItsEdges();
    void clickGoesToTargetOrBeneath_data();
    void clickGoesToTargetOrBeneath();
    void pressReleasedOutsideIsNoClick();
};

void TestPngStatic::drawsOverParentCutAtItsEdges_data()
{
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("withImage");
    QTest::newRow("static larger than its picture") << QRect(5, 7, 30, 20) << true;
    // At (40, 3) and 6 by 4, the picture is cut to its first 6 columns and 4 rows.
    QTest::newRow("static smaller than its picture") << QRect(40, 3, 6, 4) << true;
    QTest::newRow("no picture: parent shows through") << QRect(5, 7, 30, 20) << false;
}

void TestPngStatic::drawsOverParentCutAtItsEdges()
{
    QFETCH(QRect, geometry);
    QFETCH(bool, withImage);
    const QImage picture = MakePicture();
    CheckerWindow window;
    auto* png = new CPngStatic(1034, false, &window);
    png->setGeometry(geometry);
    if (withImage)
        png->m_pImage = &picture;
    // The numeric id passed to the constructor becomes the widget's objectName.
    QCOMPARE(png->objectName(), QStringLiteral("1034"));

    const QImage shot = window.grab().toImage();
    // The picture sits at the static's top-left, clipped to the static: (40, 3, 10, 10) & (40, 3,
    // 6, 4) is (40, 3, 6, 4). With no picture the rect is empty and every pixel must show the
    // parent.
    const QRect drawn = withImage ? QRect(geometry.topLeft(), picture.size()) & geometry : QRect();
    int mismatches = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor parent = CheckerWindow::CheckerAt(x, y);
            const QColor expected =
                drawn.contains(x, y)
                    ? Over(picture.pixel(x - geometry.x(), y - geometry.y()), parent)
                    : parent;
            // mismatches only grows when a pixel is wrong, thanks to the short-circuit, and only
            // the first five are printed.
            if (!Near(shot.pixelColor(x, y), expected) && mismatches++ < 5)
                qWarning() << "pixel" << x << y << shot.pixelColor(x, y) << "expected" << expected;
        }
    QCOMPARE(mismatches, 0);
}

void TestPngStatic::clickGoesToTargetOrBeneath_data()
{
    QTest::addColumn<bool>("notify");
    QTest::newRow("notify static reports to its command target") << true;
    QTest::newRow("plain static lets the press through") << false;
}

void TestPngStatic::clickGoesToTargetOrBeneath()
{
    QFETCH(bool, notify);
    const QImage picture = MakePicture();
    CheckerWindow window;
    // A plain widget between the static and the target: the target is found among ancestors.
    auto* holder = new QWidget(&window);
    holder->setGeometry(10, 10, 40, 25);
    auto* png = new CPngStatic(1038, notify, holder);
    png->setGeometry(2, 3, 20, 12);
    png->m_pImage = &picture;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // (6, 5) inside the static, offset by the static's (2, 3) and the holder's (10, 10), is (18,
    // 18) in the window.
    const QPoint at = png->mapTo(&window, QPoint(6, 5));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);

    if (notify) {
        QCOMPARE(window.commands.size(), 1);
        // The static's id sits in the low word and 0 in the high word; lParam carries 0.
        QCOMPARE(window.commands[0].first, MAKEWPARAM(1038, 0));
        QCOMPARE(window.commands[0].second, LPARAM(0));
        QVERIFY(window.presses.isEmpty());
    } else {
        QVERIFY(window.commands.isEmpty());
        // A press let through reaches the window at the same window coordinates that the click
        // used.
        QCOMPARE(window.presses, QVector<QPoint>{at});
    }
}

void TestPngStatic::pressReleasedOutsideIsNoClick()
{
    CheckerWindow window;
    auto* png = new CPngStatic(1042, true, &window);
    // No picture is set, yet the static still reacts to clicks anywhere inside its 17 by 17 area,
    // which spans 5 to 21.
    png->setGeometry(5, 5, 17, 17);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    // The release at (40, 30) falls outside the static, so the press that began inside must not
    // count as a click.
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, QPoint(40, 30));
    QVERIFY(window.commands.isEmpty());

    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(window.commands.size(), 1);
    QCOMPARE(window.commands[0].first, MAKEWPARAM(1042, 0));
}

QTEST_MAIN(TestPngStatic)
#include "TestPngStatic.moc"
