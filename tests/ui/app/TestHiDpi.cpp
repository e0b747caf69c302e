// At a device pixel ratio of 2 (QT_SCALE_FACTOR=2, offscreen) every picture is drawn from its
// twice-as-large drawing at the same logical geometry: the device pixels of the window
// background, the image statics, the progress bar, the folder glyph, the licence window and the
// banner are exactly those of the "@2x" pictures. (At ratio 1 the other ui tests check the 1x
// pixels.)
#include <QApplication>
#include <QImageReader>
#include <QPlainTextEdit>
#include <QStyle>
#include <QtTest>
#include <chrono>

#include "app/COnlineInstallerDlg.h"
#include "controls/CDialogP.h"
#include "controls/CMyProgressCtrl.h"
#include "controls/CPictureEx.h"
#include "controls/CPngStatic.h"
#include "controls/MyEditBrowseCtrl.h"
#include "controls/ResourceImages.h"
#include "resources/ResourceIds.h"
#include "tests/unit/controls/GifTestWriter.h"

namespace {

// A picture as the statics blend it: straight alpha premultiplied by our own rule.
QImage Picture(const QString& path)
{
    QImage image(path);
    if (image.hasAlphaChannel()) {
        image = image.convertToFormat(QImage::Format_ARGB32);
        PremultiplyAlpha(image);
    }
    return image;
}

QImage Large(unsigned id)
{
    return Picture(QStringLiteral(":/PNG/%1@2x").arg(id));
}

// The device pixels of a widget.
QImage Device(QWidget& widget)
{
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return image;
}

// Compares `picture` with `screen` at device position `at`: every pixel the picture covers
// opaquely (all of them without alpha) must be the picture's own. Returns an explanation, empty
// when they agree.
QString CompareOpaque(const QImage& screen, const QImage& picture, QPoint at)
{
    if (picture.isNull())
        return QStringLiteral("no picture");
    int compared = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb want = picture.pixel(x, y);
            if (picture.hasAlphaChannel() && qAlpha(want) != 255)
                continue;
            ++compared;
            const QPoint p = at + QPoint(x, y);
            if (!screen.rect().contains(p))
                return QStringLiteral("(%1,%2) lies outside the screen").arg(p.x()).arg(p.y());
            const QRgb got = screen.pixel(p);
            if ((got & 0xFFFFFF) != (want & 0xFFFFFF))
                return QStringLiteral("(%1,%2): screen %3, picture %4")
                    .arg(x)
                    .arg(y)
                    .arg(got & 0xFFFFFF, 6, 16)
                    .arg(want & 0xFFFFFF, 6, 16);
        }
    }
    if (compared < 20)  // glyphs are mostly transparent, but not wholly
        return QStringLiteral("only %1 opaque pixels").arg(compared);
    return {};
}

#define COMPARE_PICTURE(screen, picture, at)                          \
    do {                                                              \
        const QString why = CompareOpaque((screen), (picture), (at)); \
        QVERIFY2(why.isEmpty(), qPrintable(why));                     \
    } while (false)

// The window with its skin and layout, without asking any service.
class SkinnedWindow : public COnlineInstallerDlg
{
public:
    SkinnedWindow()
    {
        AssembleSkin();
        LayOutWindow();
    }
};

}  // namespace

class TestHiDpi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installerWindow();
    void imageStatics_data();
    void imageStatics();
    void progressBar();
    void folderGlyph();
    void licenceWindow();
    void bannerSlidesAndTiming();
};

void TestHiDpi::initTestCase()
{
    QWidget probe;
    QCOMPARE(probe.devicePixelRatioF(), 2.0);
}

void TestHiDpi::installerWindow()
{
    SkinnedWindow dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.size(), QSize(479, 359));  // logical, as at ratio 1
    auto* banner = static_cast<CPictureEx*>(dlg.Control(res::IDC_BANNER));
    banner->StopAnimation();  // the first slide stays for the comparison
    const QImage screen = Device(dlg);
    QCOMPARE(screen.size(), QSize(958, 718));

    // The background: the bottom rows, below the agreement row, where no control lies.
    QImage background(QStringLiteral(":/BITMAP/130@2x"));
    QCOMPARE(background.size(), QSize(958, 766));
    COMPARE_PICTURE(screen, background.copy(0, 704, 958, 14).convertToFormat(QImage::Format_RGB32),
                    QPoint(0, 704));
    // The install button, at its logical place.
    const QRect install = dlg.Control(res::IDC_INSTALL)->geometry();
    QCOMPARE(install.size(), QSize(168, 30));
    COMPARE_PICTURE(screen, Large(res::IDP_INSTALL), install.topLeft() * 2);
    // The agreement box and the banner's surface (its glyphs aside).
    COMPARE_PICTURE(screen, Large(res::IDP_AGREE_TICKED),
                    dlg.Control(res::IDC_AGREE)->geometry().topLeft() * 2);
    QCOMPARE(banner->size(), QSize(479, 236));
    COMPARE_PICTURE(screen, banner->SurfaceCopy().copy(0, 80, 958, 392), QPoint(0, 80));
}

void TestHiDpi::imageStatics_data()
{
    QTest::addColumn<unsigned>("id");
    for (unsigned id : {res::IDP_CLOSE, res::IDP_LOGO, res::IDP_INSTALL, res::IDP_INSTALL_GREY,
                        res::IDP_AGREE_EMPTY, res::IDP_LICENSE_STRIP})
        QTest::addRow("%u", id) << id;
}

void TestHiDpi::imageStatics()
{
    QFETCH(unsigned, id);
    QWidget parent;
    parent.resize(480, 60);
    std::unique_ptr<QImage> image(LoadPngResourceImage(id));
    CPngStatic control(1000, false, &parent);
    control.m_pImage = image.get();
    control.setGeometry(QRect(QPoint(3, 5), image->size()));
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QImage screen = Device(parent);
    QCOMPARE(Large(id).size(), image->size() * 2);
    // The large drawing is not the small one enlarged, so the comparison tells them apart.
    QVERIFY(Large(id) != image->scaled(image->size() * 2).convertToFormat(Large(id).format()));
    COMPARE_PICTURE(screen, Large(id), QPoint(6, 10));
    // A picture that is not one of the resources is drawn as given.
    QImage own(4, 4, QImage::Format_RGB32);
    own.fill(Qt::magenta);
    control.m_pImage = &own;
    control.repaint();
    QCOMPARE(Device(parent).pixel(6, 10), QColor(Qt::magenta).rgb());
    QCOMPARE(Device(parent).pixel(6 + 7, 10 + 7), QColor(Qt::magenta).rgb());
}

void TestHiDpi::progressBar()
{
    QWidget parent;
    parent.resize(420, 20);
    CMyProgressCtrl bar(res::IDC_PROGRESS, &parent);
    bar.setGeometry(2, 3, 410, 10);
    bar.SetImages(res::IDP_PROGRESS_BAR, res::IDP_PROGRESS_TRACK, "PNG");
    bar.SetRange(0, 100);
    bar.SetPos(50);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QImage screen = Device(parent);
    const QImage track =
        QImage(QStringLiteral(":/PNG/145@2x")).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage filled =
        QImage(QStringLiteral(":/PNG/146@2x")).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(filled.size(), QSize(840, 16));
    // The bar covers the first 205 logical pixels, the track the rest.
    COMPARE_PICTURE(screen, filled.copy(0, 0, 410, 16), QPoint(4, 6));
    COMPARE_PICTURE(screen, track.copy(420, 0, 400, 16), QPoint(4 + 420, 6));
}

void TestHiDpi::folderGlyph()
{
    // Inside a window, as in the installer, so that the platform leaves its size alone.
    QWidget window;
    window.resize(260, 60);
    MyEditBrowseCtrl field(res::IDC_FOLDER, &window);
    std::unique_ptr<QImage> glyph(LoadPngResourceImage(res::IDP_FOLDER));
    field.m_pButtonImage = glyph.get();
    // A field whose button leaves exactly the glyph's 16 x 16 logical pixels inside its margins.
    const int frame = field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &field);
    field.setGeometry(5, 5, 240, 22 + 2 * frame);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = field.findChild<QWidget*>(QStringLiteral("browse"));
    QVERIFY(button);
    QCOMPARE(button->height(), 22);
    COMPARE_PICTURE(Device(*button), Large(res::IDP_FOLDER), QPoint(6, 6));
}

void TestHiDpi::licenceWindow()
{
    CDialogP licence;
    licence.show();
    QVERIFY(QTest::qWaitForWindowExposed(&licence));
    QCOMPARE(licence.size(), QSize(438, 328));  // logical, from the 1x title's width
    const QImage screen = Device(licence);
    // The title left of the close glyph, which lies over it.
    COMPARE_PICTURE(screen, Large(res::IDP_LICENSE_TITLE).copy(0, 0, 800, 72), QPoint(0, 0));
    const QWidget* button = licence.findChild<QWidget*>(QStringLiteral("1049"));
    COMPARE_PICTURE(screen, Large(res::IDP_LICENSE_CLOSE_BUTTON), button->pos() * 2);
    const QWidget* strip = licence.findChild<QWidget*>(QStringLiteral("1048"));
    // The strip's border only: the close button lies over its middle.
    COMPARE_PICTURE(screen, Large(res::IDP_LICENSE_STRIP).copy(0, 0, 876, 4), strip->pos() * 2);
}

void TestHiDpi::bannerSlidesAndTiming()
{
    // The shipped banner: the large GIF, at the same logical size, its first slide in device
    // pixels.
    CPictureEx banner(res::IDC_BANNER);
    QVERIFY(banner.LoadFromResource("GIF", res::IDG_BANNER));
    QCOMPARE(banner.Scale(), 2);
    QCOMPARE(banner.m_size, QSize(479, 236));
    QCOMPARE(banner.size(), QSize(479, 236));
    QCOMPARE(banner.FrameCount(), 4);
    QImageReader reader(QStringLiteral(":/GIF/170@2x"));
    QImage first = reader.read().convertToFormat(QImage::Format_RGB32);
    first.setDevicePixelRatio(1);  // the surface holds device pixels
    QCOMPARE(first.size(), QSize(958, 472));
    QVERIFY(!banner.StartAnimation());
    QTRY_COMPARE(banner.SurfaceCopy(), first);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));
    banner.StopAnimation();
    COMPARE_PICTURE(Device(banner), banner.SurfaceCopy(), QPoint(0, 0));

    // Four slides of 8 x 6 device pixels with 60 ms each, at scale 2: the surface steps through
    // them in order, each shown for its delay.
    using namespace giftest;
    const std::vector<std::uint32_t> palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    Bytes gif = Header(8, 6, palette);
    for (int i = 0; i < 4; ++i)
        gif = Cat({gif, Control(1, 6), SolidImage(0, 0, 8, 6, std::uint8_t(i))});
    gif = Cat({gif, Trailer()});
    CPictureEx slides(res::IDC_BANNER);
    QVERIFY(slides.LoadFromMemory(gif.data(), gif.size(), 2));
    QCOMPARE(slides.m_size, QSize(4, 3));
    QVERIFY(!slides.StartAnimation());
    QVector<QRgb> order;
    QVector<std::chrono::steady_clock::time_point> when;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (order.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        const QImage surface = slides.SurfaceCopy();
        QCOMPARE(surface.size(), QSize(8, 6));
        const QRgb colour = surface.pixel(7, 5) & 0xFFFFFF;
        if (order.isEmpty() || order.last() != colour) {
            order.append(colour);
            when.append(std::chrono::steady_clock::now());
        }
        QTest::qWait(5);
    }
    slides.StopAnimation();
    // From the first slide on (the surface may show the menu colour before it).
    while (!order.isEmpty() && order.first() != 0xFF0000) {
        order.removeFirst();
        when.removeFirst();
    }
    QCOMPARE(order.mid(0, 4), (QVector<QRgb>{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00}));
    // Each slide is seen after it is drawn and before the next one replaces it, so however late
    // the polling sees a change, slides i - 2 and i are seen at least slide i - 1's delay apart.
    // (Neighbours alone can look closer than their delay when one sighting came late.)
    for (int i = 2; i < 4 && i < when.size(); ++i)
        QVERIFY2(when[i] - when[i - 2] >= std::chrono::milliseconds(50),
                 qPrintable(QStringLiteral("slide %1 followed slide %2 within less than one delay")
                                .arg(i)
                                .arg(i - 2)));
}

int main(int argc, char** argv)
{
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    TestHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestHiDpi.moc"
