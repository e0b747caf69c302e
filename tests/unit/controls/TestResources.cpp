// The compiled-in resources as the installer finds them, the two ways pictures become drawable,
// and the licence text.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSet>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controls/CDialogP.h"
#include "controls/GifFrameWalker.h"
#include "controls/ResourceImages.h"
#include "resources/ResourceIds.h"

namespace {

// Checks that the installer's compiled-in pictures and licence text have the exact shape the
// drawing code relies on, and tests the helpers that turn those pictures into drawable images.
// Most tests read raw resource bytes through ReadResource, which gives an empty array for an
// absent path so the later size assertions fail. They then check header fields with the byte
// readers and compare the result with what Qt decodes. The kPngs table drives both the per-file
// checks and the exact listing of the PNG folder, with each entry also expected at twice its size.
// The banner GIF is checked twice, once cut into standalone frame streams by GifFrameWalker and
// once decoded whole by QImageReader. LoadResourceImageGdiplus must return the same pointer for
// repeated requests, so its cached images outlive single tests within the process.
QByteArray ReadResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Builds a value low byte first; each byte goes through unsigned char so values above 127 are not
// sign-extended. There is no bounds check, so every caller first asserts a minimum length.
unsigned Le16(const QByteArray& b, qsizetype at)
{
    return unsigned(static_cast<unsigned char>(b[at])) |
           unsigned(static_cast<unsigned char>(b[at + 1])) << 8;
}

// The lower address gives the low half, so the bytes 01 02 03 04 read as 0x04030201, the byte
// order BMP headers use.
unsigned Le32(const QByteArray& b, qsizetype at)
{
    return Le16(b, at) | Le16(b, at + 2) << 16;
}

// Reads the most significant byte first, the order PNG uses for the IHDR width and height.
unsigned Be32(const QByteArray& b, qsizetype at)
{
    return unsigned(static_cast<unsigned char>(b[at])) << 24 |
           unsigned(static_cast<unsigned char>(b[at + 1])) << 16 |
           unsigned(static_cast<unsigned char>(b[at + 2])) << 8 |
           unsigned(static_cast<unsigned char>(b[at + 3]));
}

// Selects which PNG colour type a picture must have: RGBA pictures must also show real
// translucency, and RGB pictures must decode without an alpha channel.
enum class Kind
{
    PngRgba,
    PngRgb
};

// Sizes are for scale 1; the "@2x" copy must be exactly twice as wide and twice as high.
struct PngRow
{
    unsigned id;
    int width;
    int height;
    Kind kind;
};

// The complete set of skin pictures. The folder test fails on any file not listed here or any
// listed file that is missing, so a new picture needs a row here and both of its sizes in the
// resources.
const PngRow kPngs[] = {
    {res::IDP_CLOSE, 10, 10, Kind::PngRgba},
    {res::IDP_MINIMIZE, 10, 10, Kind::PngRgba},
    {res::IDP_PROGRESS_TRACK, 420, 8, Kind::PngRgba},
    {res::IDP_PROGRESS_BAR, 420, 8, Kind::PngRgba},
    {res::IDP_LOGO, 74, 20, Kind::PngRgba},
    {res::IDP_DOWNLOAD, 168, 30, Kind::PngRgba},
    {res::IDP_INSTALL, 168, 30, Kind::PngRgba},
    {res::IDP_FOLDER, 16, 16, Kind::PngRgba},
    {res::IDP_AGREE_TICKED, 17, 17, Kind::PngRgba},
    {res::IDP_AGREE_EMPTY, 17, 17, Kind::PngRgba},
    {res::IDP_INSTALL_GREY, 168, 30, Kind::PngRgba},
    {res::IDP_LICENSE_STRIP, 438, 35, Kind::PngRgb},
    {res::IDP_LICENSE_CLOSE_GLYPH, 10, 10, Kind::PngRgba},
    {res::IDP_LICENSE_CLOSE_BUTTON, 75, 25, Kind::PngRgba},
    {res::IDP_LICENSE_TITLE, 438, 36, Kind::PngRgb},
};

// Checks the PNG's own header (size, 8-bit RGBA or RGB) and what Qt decodes from it.
void ExpectPng(const QString& path, int width, int height, Kind kind)
{
    SCOPED_TRACE(path.toStdString());
    const QByteArray bytes = ReadResource(path);
    // 33 bytes is the signature (8) plus the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
    // so every field read below is in range.
    ASSERT_GT(bytes.size(), 33) << "missing from the compiled-in resources";
    ASSERT_EQ(bytes.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    // Bytes 8 to 11 hold the chunk length and bytes 12 to 15 its type, so the width starts at byte
    // 16 and the height at byte 20.
    ASSERT_EQ(bytes.mid(12, 4), QByteArray("IHDR"));
    EXPECT_EQ(Be32(bytes, 16), unsigned(width));
    EXPECT_EQ(Be32(bytes, 20), unsigned(height));
    // Bytes 24 and 25 of the IHDR chunk are the bit depth and the colour type.
    EXPECT_EQ(int(bytes[24]), 8) << "bit depth";
    EXPECT_EQ(int(bytes[25]), kind == Kind::PngRgba ? 6 : 2) << "colour type (6 RGBA, 2 RGB)";

    QImage image;
    // Decoding checks that Qt reads the same size and alpha as the header promises.
    ASSERT_TRUE(image.loadFromData(bytes, "PNG"));
    EXPECT_EQ(image.size(), QSize(width, height));
    EXPECT_EQ(image.hasAlphaChannel(), kind == Kind::PngRgba);
    if (kind == Kind::PngRgba) {
        // Real alpha: some pixel is not fully opaque (antialiased edges, transparent corners).
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        bool translucent = false;
        // The scan stops at the first pixel with alpha below 255, so an RGBA file that is fully
        // opaque fails the check.
        for (int y = 0; y < argb.height() && !translucent; ++y) {
            for (int x = 0; x < argb.width() && !translucent; ++x)
                translucent = qAlpha(argb.pixel(x, y)) < 255;
        }
        EXPECT_TRUE(translucent);
    }
}

// Each picture also exists drawn at twice the size ("<id>@2x") for screens of ratio 2.
QString Suffix(int scale)
{
    // For example, id 153 at scale 2 becomes ":/PNG/153@2x".
    return scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
}

TEST(Resources, EveryPngHasItsSizeAndPixelFormat)
{
    // Both sizes use the same table, with the dimensions multiplied by the scale.
    for (const int scale : {1, 2}) {
        for (const PngRow& row : kPngs)
            ExpectPng(QStringLiteral(":/PNG/%1%2").arg(row.id).arg(Suffix(scale)),
                      row.width * scale, row.height * scale, row.kind);
    }
}

TEST(Resources, PngFolderHoldsExactlyTheSkinPictures)
{
    // Builds both names for each row, so the 15 rows give 30 expected file names.
    QSet<QString> want;
    for (const PngRow& row : kPngs) {
        want.insert(QString::number(row.id));
        want.insert(QString::number(row.id) + Suffix(2));
    }
    QSet<QString> have;
    // Without flags the iterator lists only the direct entries of :/PNG; fileName drops the
    // ":/PNG/" prefix so the names compare with bare ids.
    for (QDirIterator it(QStringLiteral(":/PNG")); it.hasNext();)
        have.insert(QFileInfo(it.next()).fileName());
    EXPECT_EQ(have, want);
}

TEST(Resources, IconIsAnRgbaPng)
{
    const QByteArray bytes = ReadResource(QStringLiteral(":/ICON/%1").arg(res::IDR_MAINFRAME));
    ASSERT_GT(bytes.size(), 33);
    // The icon's side is read from its own IHDR width, so either accepted size passes; ExpectPng
    // then requires the height to equal the width.
    const int side = int(Be32(bytes, 16));
    EXPECT_TRUE(side == 32 || side == 48) << side;
    ExpectPng(QStringLiteral(":/ICON/%1").arg(res::IDR_MAINFRAME), side, side, Kind::PngRgba);
}

TEST(Resources, BackgroundIsA32BitBitmapWithZeroAlphaBytes)
{
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        // At scale 2 the bitmap must be 958 x 766.
        const int w = 479 * scale, h = 383 * scale;
        const QByteArray bytes = ReadResource(
            QStringLiteral(":/BITMAP/%1%2").arg(res::IDB_BACKGROUND).arg(Suffix(scale)));
        ASSERT_GE(bytes.size(), 54);
        ASSERT_EQ(bytes.left(2), QByteArray("BM"));
        // The file-size field at byte 2 must match the real length. Byte 10 holds the pixel-data
        // offset, and bytes 14 onwards are the info header: its size, width, height, bits per
        // pixel at 28 and compression at 30.
        EXPECT_EQ(Le32(bytes, 2), unsigned(bytes.size()));
        const unsigned offset = Le32(bytes, 10);
        EXPECT_EQ(Le32(bytes, 14), 40u) << "BITMAPINFOHEADER";
        EXPECT_EQ(Le32(bytes, 18), unsigned(w));
        EXPECT_EQ(Le32(bytes, 22), unsigned(h));
        EXPECT_EQ(Le16(bytes, 28), 32u) << "bits per pixel";
        EXPECT_EQ(Le32(bytes, 30), 0u) << "uncompressed";
        // 32-bit rows need no padding, so the pixels fill the file exactly; at scale 1 that is 479
        // * 383 * 4 = 733828 bytes after the offset.
        ASSERT_EQ(qsizetype(offset) + w * h * 4, bytes.size());
        qsizetype nonZeroAlpha = 0;
        // Starting at offset + 3 and stepping by 4 visits the fourth byte of every pixel, and each
        // of them must be zero.
        for (qsizetype at = offset + 3; at < bytes.size(); at += 4)
            nonZeroAlpha += bytes[at] != 0;
        EXPECT_EQ(nonZeroAlpha, 0);

        // Decoded, the zero alpha bytes do not make the panel transparent.
        QImage image;
        ASSERT_TRUE(image.loadFromData(bytes, "BMP"));
        EXPECT_EQ(image.size(), QSize(w, h));
        EXPECT_FALSE(image.hasAlphaChannel());
    }
}

// The banner as the installer's own walker cuts it: four slides, each a control extension and a
// full-size image, each stream decodable on its own.
TEST(Resources, BannerGifHasFourFullSizeSlidesOfThreeSeconds)
{
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const QByteArray gif =
            ReadResource(QStringLiteral(":/GIF/%1%2").arg(res::IDG_BANNER).arg(Suffix(scale)));
        // The smallest possible file is a 13-byte header (6 signature bytes plus the 7-byte screen
        // descriptor) followed by a 768-byte global table of 256 * 3 colours.
        ASSERT_GT(gif.size(), 13 + 768);
        ASSERT_EQ(gif.left(6), QByteArray("GIF89a"));
        // Byte 10 is the screen descriptor's packed field: bit 0x80 marks a global table, and low
        // bits of 7 give 2^(7+1) = 256 entries, so the mask requires both.
        const unsigned packed = static_cast<unsigned char>(gif[10]);
        EXPECT_EQ(packed & 0x87, 0x87u) << "a global colour table of 256 entries";
        EXPECT_EQ(static_cast<unsigned char>(gif.back()), 0x3B) << "ends with the trailer";

        GifFrameWalker walker;
        const auto* data = reinterpret_cast<const std::uint8_t*>(gif.constData());
        // The screen size and table length checked next are read when Begin parses the buffer.
        ASSERT_TRUE(walker.Begin(data, size_t(gif.size())));
        EXPECT_EQ(walker.ScreenWidth(), 479 * scale);
        EXPECT_EQ(walker.ScreenHeight(), 236 * scale);
        EXPECT_EQ(walker.ColorTableBytes(), 768u);

        // Each frame stream must start with a copy of the file's first 781 bytes, so it is a
        // complete GIF on its own.
        const size_t head = 13 + 768;
        std::vector<QImage> slides;
        // The loop ends when the walker returns an empty optional, and slides counts the frames
        // seen.
        while (std::optional<GifFrameStream> frame = walker.ExtractGraphicBlock()) {
            SCOPED_TRACE("frame " + std::to_string(slides.size()));
            // The GIF delay is in hundredths of a second, so 300 means three seconds. Disposal 1
            // leaves the frame in place.
            EXPECT_EQ(frame->delay, 300u);
            EXPECT_EQ(frame->disposal, 1u);
            EXPECT_EQ(frame->left, 0);
            EXPECT_EQ(frame->top, 0);
            EXPECT_EQ(frame->width, 479 * scale);
            EXPECT_EQ(frame->height, 236 * scale);
            const std::vector<std::uint8_t>& s = frame->stream;
            // The stream must be long enough for the 8-byte control extension, the descriptor byte
            // read at head + 8 + 9, and the trailer.
            ASSERT_GT(s.size(), head + 8 + 11 + 1);
            EXPECT_TRUE(std::equal(s.begin(), s.begin() + long(head), data)) << "header copied";
            // The frame's own blocks: control extension (no transparent colour), then the image
            // descriptor without a local table.
            EXPECT_EQ(s[head], 0x21);
            // The extension runs 21 F9, a block size, a packed byte whose bit 0 is the
            // transparency flag, two delay bytes, an index and a terminator, which is why the
            // image descriptor starts 8 bytes later.
            EXPECT_EQ(s[head + 1], 0xF9);
            EXPECT_EQ(s[head + 3] & 1, 0) << "no transparent colour";
            EXPECT_EQ(s[head + 8], 0x2C);
            EXPECT_EQ(s[head + 8 + 9] & 0x80, 0) << "no local colour table";
            EXPECT_EQ(s.back(), 0x3B);

            QImage decoded;
            // Decoding each stream alone shows that the copied header plus the frame's blocks make
            // a valid file.
            ASSERT_TRUE(decoded.loadFromData(s.data(), int(s.size()), "GIF"));
            EXPECT_EQ(decoded.size(), QSize(479, 236) * scale);
            // Every slide is converted to one format so the pairwise comparison below compares
            // pixels only.
            slides.push_back(decoded.convertToFormat(QImage::Format_RGB32));
        }
        ASSERT_EQ(slides.size(), 4u);
        // Each pair is compared once, so four slides give six comparisons.
        for (size_t i = 0; i < slides.size(); ++i) {
            for (size_t j = i + 1; j < slides.size(); ++j)
                EXPECT_NE(slides[i], slides[j]) << "slides " << i << " and " << j << " look alike";
        }
    }
}

TEST(Resources, BannerDecodesWholeToFourSlides)
{
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        QBuffer buffer;
        buffer.setData(
            ReadResource(QStringLiteral(":/GIF/%1%2").arg(res::IDG_BANNER).arg(Suffix(scale))));
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        QImageReader reader(&buffer, "gif");
        int frames = 0;
        // read() returns a null image at the end or on error; the comma expression counts a frame
        // only after its checks have run.
        for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read(), ++frames) {
            EXPECT_EQ(frame.size(), QSize(479, 236) * scale);
            // nextImageDelay is in milliseconds, so 3000 matches the 300 hundredths read by the
            // walker.
            EXPECT_EQ(reader.nextImageDelay(), 3000);
        }
        EXPECT_EQ(frames, 4) << reader.errorString().toStdString();
    }
}

// --- licence text ------------------------------------------------------------------------

int Count(const std::u16string& text, const std::u16string& word)
{
    int n = 0;
    // Searching again from at + 1 also counts overlapping matches. An empty word matches at every
    // position, giving text.size() + 1.
    for (size_t at = text.find(word); at != std::u16string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

std::vector<std::u16string> SplitCrlf(const std::u16string& text)
{
    // Splits on CRLF pairs only: n pairs give n + 1 pieces, including an empty last piece after a
    // final CRLF. A lone CR or LF stays inside a piece, where the test catches it.
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t at = text.find(u"\r\n"); at != std::u16string::npos;
         at = text.find(u"\r\n", start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool StartsWith(const std::u16string& s, const std::u16string& prefix)
{
    // compare clamps the length to the end of s, so a string shorter than the prefix compares
    // unequal. An empty prefix always matches.
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(LicenceText, HasTheAgreementsShape)
{
    const std::u16string& text = LicenceText();
    // The length is counted in UTF-16 code units, so any change to the text fails here first.
    EXPECT_EQ(text.size(), 1038u);
    // One name must appear seven times and another must not appear at all.
    EXPECT_EQ(Count(text, u"Meridale"), 7);
    EXPECT_EQ(Count(text, u"Vantora"), 0);

    const std::vector<std::u16string> lines = SplitCrlf(text);
    // 21 lines means exactly 20 CRLF pairs.
    ASSERT_EQ(lines.size(), 21u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(lines[i].find_first_of(u"\r\n"), std::u16string::npos) << "lone CR or LF";
    }
    EXPECT_EQ(lines[0], u"您好：");
    // Paragraph lines are indented by eight spaces and term lines by four.
    const std::u16string para(8, u' ');
    const std::u16string term(4, u' ');
    for (size_t i : {1, 2, 11, 12, 13, 14, 15, 16}) {
        SCOPED_TRACE("paragraph line " + std::to_string(i + 1));
        EXPECT_TRUE(StartsWith(lines[i], para));
        EXPECT_NE(lines[i][8], u' ');
    }
    for (size_t i : {3, 4, 5}) {
        SCOPED_TRACE("term line " + std::to_string(i + 1));
        EXPECT_TRUE(StartsWith(lines[i], term + std::u16string(1, char16_t(u'1' + (i - 3)))));
    }
    EXPECT_EQ(lines[6], u"    您不得 :");
    for (size_t i = 7; i <= 10; ++i)
        EXPECT_TRUE(StartsWith(lines[i], u"    *")) << "line " << i + 1;
    EXPECT_EQ(lines[17], u"");
    EXPECT_EQ(lines[18], u"谢谢！");
    EXPECT_EQ(lines[19], u"");
    EXPECT_TRUE(StartsWith(lines[20], u"\t\t ")) << "signature indented by two tabs and spaces";
    EXPECT_NE(lines[20].find(u"Meridale 软件有限公司"), std::u16string::npos);
}

// --- the CImage route --------------------------------------------------------------------

struct Bgra
{
    // On a little-endian machine a Format_ARGB32 pixel (0xAARRGGBB) is stored in memory as B, G,
    // R, A, which this layout mirrors.
    std::uint8_t b, g, r, a;
};

TEST(PremultiplyAlpha, TruncatesEachChannelByAlpha)
{
    struct Case
    {
        const char* name;
        Bgra in;
        Bgra out;
    };
    // The expected values use truncating c * a / 255: 200 * 100 / 255 = 78.4 gives 78, 100 * 100 /
    // 255 = 39.2 gives 39, and 3 * 100 / 255 = 1.2 gives 1.
    const Case cases[] = {
        {"opaque pixel stays", {10, 200, 255, 255}, {10, 200, 255, 255}},
        {"transparent pixel turns black", {255, 128, 7, 0}, {0, 0, 0, 0}},
        {"blue 255 at alpha 128 becomes 128", {255, 0, 0, 128}, {128, 0, 0, 128}},
        {"blue 1 at alpha 254 truncates to 0", {1, 0, 0, 254}, {0, 0, 0, 254}},
        {"every channel truncates", {200, 100, 3, 100}, {78, 39, 1, 100}},
    };
    QImage image(int(std::size(cases)), 2, QImage::Format_ARGB32);
    for (int y = 0; y < 2; ++y) {
        auto* line = reinterpret_cast<Bgra*>(image.scanLine(y));
        for (size_t i = 0; i < std::size(cases); ++i)
            line[i] = cases[i].in;
    }
    // Because the two images share data, PremultiplyAlpha has to detach before writing; the check
    // on before[i].b shows the copy kept its pixels.
    const QImage untouched = image;  // a shared copy must keep its pixels
    PremultiplyAlpha(image);
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 2; ++y) {  // every row, not only the first
        const auto* line = reinterpret_cast<const Bgra*>(image.constScanLine(y));
        const auto* before = reinterpret_cast<const Bgra*>(untouched.constScanLine(y));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + ", row " + std::to_string(y));
            EXPECT_EQ(line[i].b, cases[i].out.b);
            EXPECT_EQ(line[i].g, cases[i].out.g);
            EXPECT_EQ(line[i].r, cases[i].out.r);
            EXPECT_EQ(line[i].a, cases[i].out.a);
            EXPECT_EQ(before[i].b, cases[i].in.b);
        }
    }
    // A second call finds a premultiplied image and leaves it alone.
    const QImage once = image;
    PremultiplyAlpha(image);
    EXPECT_EQ(image, once);
}

TEST(PremultiplyAlpha, LeavesOtherFormatsAlone)
{
    // The premultiplied format is included so a picture is never premultiplied twice.
    for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_RGB888,
                                  QImage::Format_Grayscale8, QImage::Format_ARGB32_Premultiplied}) {
        SCOPED_TRACE(int(format));
        QImage image(3, 3, format);
        image.fill(QColor(200, 100, 50));
        // copy() makes a deep copy, so before cannot change along with image.
        const QImage before = image.copy();
        PremultiplyAlpha(image);
        EXPECT_EQ(image.format(), format);
        EXPECT_EQ(image, before);
    }
}

TEST(LoadPngResourceImage, AlphaPicturesArePremultipliedByTruncation)
{
    for (const PngRow& row : kPngs) {
        SCOPED_TRACE(row.id);
        // The loader hands over a new object, and it is non-null even when the picture is missing.
        std::unique_ptr<QImage> image(LoadPngResourceImage(row.id));
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->size(), QSize(row.width, row.height));
        QImage straight(QStringLiteral(":/PNG/%1").arg(row.id));
        if (row.kind == Kind::PngRgb) {
            EXPECT_FALSE(image->hasAlphaChannel());
            // RGB pictures are compared after converting both to RGB32, since the loader and
            // QImage may choose different formats.
            EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32),
                      straight.convertToFormat(QImage::Format_RGB32));
            continue;
        }
        ASSERT_EQ(image->format(), QImage::Format_ARGB32_Premultiplied);
        straight = straight.convertToFormat(QImage::Format_ARGB32);
        int mismatches = 0;
        for (int y = 0; y < row.height; ++y) {
            const auto* got = reinterpret_cast<const QRgb*>(image->constScanLine(y));
            const auto* src = reinterpret_cast<const QRgb*>(straight.constScanLine(y));
            for (int x = 0; x < row.width; ++x) {
                const int a = qAlpha(src[x]);
                // The reference truncates, which matters when rounding would differ: 200 * 200 /
                // 255 = 156.9 must give 156, not 157.
                const QRgb want = qRgba(qRed(src[x]) * a / 255, qGreen(src[x]) * a / 255,
                                        qBlue(src[x]) * a / 255, a);
                mismatches += got[x] != want;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(LoadPngResourceImage, MissingPictureGivesAnEmptyImage)
{
    // None of these ids is a picture in the PNG folder, and each must give an allocated null image
    // rather than nullptr.
    for (unsigned id : {0u, 170u, 999u}) {  // 170 exists, but as a GIF
        SCOPED_TRACE(id);
        std::unique_ptr<QImage> image(LoadPngResourceImage(id));
        ASSERT_NE(image, nullptr);
        EXPECT_TRUE(image->isNull());
        EXPECT_EQ(image->size(), QSize(0, 0));
    }
}

TEST(LoadPngResourceImage, EachLoadIsAnIndependentImage)
{
    std::unique_ptr<QImage> first(LoadPngResourceImage(res::IDP_INSTALL));
    std::unique_ptr<QImage> second(LoadPngResourceImage(res::IDP_INSTALL));
    // Separate objects with equal pixels. Filling the first must leave the second unchanged, and a
    // third load must still match the original pixels.
    ASSERT_NE(first.get(), second.get());
    ASSERT_EQ(*first, *second);
    const QImage pristine = second->copy();
    first->fill(Qt::red);
    EXPECT_EQ(*second, pristine);
    std::unique_ptr<QImage> third(LoadPngResourceImage(res::IDP_INSTALL));
    EXPECT_EQ(*third, pristine);
}

// --- the drawing route ---------------------------------------------------------------------

const QRgb kSentinel = qRgb(0, 255, 0);

// Every pixel starts as pure green, so any pixel that is not drawn keeps that colour.
QImage Target()
{
    QImage target(200, 60, QImage::Format_ARGB32_Premultiplied);
    target.fill(kSentinel);
    return target;
}

// What the target looks like with the whole picture drawn at the origin, for comparison.
QImage WholePictureAtOrigin(unsigned id)
{
    // The reference is drawn with QPainter from the resource itself, independent of the code under
    // test.
    QImage target = Target();
    QPainter p(&target);
    p.drawImage(0, 0, QImage(QStringLiteral(":/PNG/%1").arg(id)));
    return target;
}

TEST(DrawResourceImage, CopiesOneToOneUnderTheRectangle)
{
    struct Case
    {
        const char* name;
        QRect rect;
        QRect shown;  // where the picture shows; everything else keeps the sentinel
    };
    // Picture 153 is 74 x 20 and its columns differ, so a shifted source shows.
    const Case cases[] = {
        {"zero width draws nothing", QRect(10, 0, 0, 20), QRect()},
        {"taller rectangle draws the picture's height only", QRect(0, 0, 74, 50),
         QRect(0, 0, 74, 20)},
        {"left edge not 0 shows the picture from that x", QRect(30, 0, 20, 20),
         QRect(30, 0, 20, 20)},
        {"wider than the picture stops at its edge", QRect(60, 0, 100, 20), QRect(60, 0, 14, 20)},
        {"rect.bottom above the picture's height plays no part", QRect(0, 0, 40, 5),
         QRect(0, 0, 40, 20)},
    };
    const QImage whole = WholePictureAtOrigin(res::IDP_LOGO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage target = Target();
        {
            // The painter is scoped so it ends before the target's pixels are read.
            QPainter p(&target);
            EXPECT_TRUE(DrawResourceImage(&p, "PNG", res::IDP_LOGO, c.rect));
        }
        int wrong = 0;
        for (int y = 0; y < target.height(); ++y) {
            for (int x = 0; x < target.width(); ++x) {
                // The draw is one-to-one: target (x, y) shows picture (x, y). A rectangle starting
                // at x = 60 therefore shows only 74 - 60 = 14 columns.
                const QRgb want = c.shown.contains(x, y) ? whole.pixel(x, y) : kSentinel;
                wrong += target.pixel(x, y) != want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(DrawResourceImage, MissingResourceDrawsNothingAndFails)
{
    struct Case
    {
        const char* type;
        unsigned id;
    };
    // The cases are an id with no picture, a known id under the wrong type folder, and an id that
    // exists only under another type.
    for (const Case& c : {Case{"PNG", 999}, Case{"GIF", res::IDP_LOGO}, Case{"PNG", 170}}) {
        SCOPED_TRACE(std::string(c.type) + "/" + std::to_string(c.id));
        QImage target = Target();
        const QImage before = target.copy();
        {
            QPainter p(&target);
            EXPECT_FALSE(DrawResourceImage(&p, c.type, c.id, QRect(0, 0, 100, 40)));
        }
        // A failed draw must leave every pixel unchanged, and the cached loader must report the
        // same miss.
        EXPECT_EQ(target, before);
        EXPECT_EQ(LoadResourceImageGdiplus(c.type, c.id), nullptr);
    }
}

TEST(DrawResourceImage, OnlyTheLowSixteenBitsOfTheIdCount)
{
    QImage target = Target();
    {
        QPainter p(&target);
        // With picture 153, 0x30000 + 153 = 0x30099, whose low 16 bits are 0x99 = 153 again.
        EXPECT_TRUE(DrawResourceImage(&p, "PNG", 0x30000u + res::IDP_LOGO, QRect(0, 0, 74, 20)));
    }
    EXPECT_EQ(target, WholePictureAtOrigin(res::IDP_LOGO));
}

TEST(DrawResourceImage, WithoutPainterStillReportsTheLoad)
{
    // A null painter draws nothing, but the result still says whether the picture could be loaded.
    EXPECT_TRUE(DrawResourceImage(nullptr, "PNG", res::IDP_PROGRESS_BAR, QRect(0, 0, 10, 8)));
    EXPECT_FALSE(DrawResourceImage(nullptr, "PNG", 999, QRect(0, 0, 10, 8)));
}

TEST(LoadResourceImageGdiplus, DecodesOnceAndKeepsThePicture)
{
    const QImage* first = LoadResourceImageGdiplus("PNG", res::IDP_PROGRESS_TRACK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), QSize(420, 8));
    // A repeated request returns the same cached object, which the test never frees; a different
    // id gets its own object.
    EXPECT_EQ(LoadResourceImageGdiplus("PNG", res::IDP_PROGRESS_TRACK), first);
    const QImage* other = LoadResourceImageGdiplus("PNG", res::IDP_PROGRESS_BAR);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_NE(*other, *first);
}

}  // namespace
