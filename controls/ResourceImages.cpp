#include "controls/ResourceImages.h"

#include <QPainter>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace {

// Marks an image made by LoadPngResourceImage with its resource number, so that a control can
// find the same picture drawn for another pixel ratio.
const QString kResourceKey = QStringLiteral("VantoraResource");

// Decodes :/PNG/<name> the way the image statics expect it: straight alpha first, then our own
// truncating premultiplication as the only one the pixels ever get.
bool DecodePng(QImage& image, const QString& name)
{
    if (!image.load(QStringLiteral(":/PNG/%1").arg(name), "PNG"))
        return false;
    if (image.hasAlphaChannel()) {
        image = image.convertToFormat(QImage::Format_ARGB32);
        PremultiplyAlpha(image);
    }
    return true;
}

QString HiDpiName(unsigned id)
{
    return QStringLiteral("%1@2x").arg(id);
}

}  // namespace

QImage* LoadPngResourceImage(unsigned id)
{
    auto* image = new QImage;
    if (!DecodePng(*image, QString::number(id)))
        return image;  // missing or undecodable: a null image, nothing to draw
    image->setText(kResourceKey, QString::number(id));
    return image;
}

int PictureScale(qreal devicePixelRatio)
{
    return devicePixelRatio > 1 ? 2 : 1;
}

const QImage* PictureForDevice(const QImage* image, qreal devicePixelRatio)
{
    if (!image || PictureScale(devicePixelRatio) == 1)
        return image;
    bool isResource = false;
    const unsigned id = image->text(kResourceKey).toUInt(&isResource);
    if (!isResource)
        return image;  // not one of ours: drawn as it is, scaled by Qt

    // Like the progress bar's pictures, the large ones are decoded once per process: they are
    // only ever read, and the statics point at them for as long as they paint.
    static std::mutex mutex;
    static std::map<unsigned, std::unique_ptr<const QImage>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(id);
    if (found == cache.end()) {
        auto large = std::make_unique<QImage>();
        if (DecodePng(*large, HiDpiName(id)))
            large->setDevicePixelRatio(2);
        else
            large.reset();  // no large drawing: the 1x picture is drawn, scaled by Qt
        found = cache.emplace(id, std::move(large)).first;
    }
    return found->second ? found->second.get() : image;
}

void PremultiplyAlpha(QImage& image)
{
    // Only straight 32-bit alpha; an image already marked premultiplied is never done twice.
    if (image.format() != QImage::Format_ARGB32)
        return;
    for (int y = 0; y < image.height(); ++y) {
        // scanLine detaches a shared image, so other copies keep their pixels.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const unsigned a = unsigned(qAlpha(p));
            line[x] = qRgba(int(unsigned(qRed(p)) * a / 255), int(unsigned(qGreen(p)) * a / 255),
                            int(unsigned(qBlue(p)) * a / 255), int(a));
        }
    }
    image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
}

const QImage* LoadResourceImageGdiplus(const char* type, unsigned id, int scale)
{
    // Decoded pictures live as long as the process: the compiled-in resources never change,
    // and a paint handler must not decode again.
    static std::mutex mutex;
    static std::map<std::tuple<QString, unsigned, int>, std::unique_ptr<const QImage>> cache;

    if (type == nullptr || (scale != 1 && scale != 2))
        return nullptr;
    const unsigned number = id & 0xFFFFu;
    const QString typeName = QString::fromLatin1(type);
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find({typeName, number, scale});
    if (found != cache.end())
        return found->second.get();

    const QString suffix = scale == 1 ? QString() : QStringLiteral("@2x");
    QImage decoded(QStringLiteral(":/%1/%2%3").arg(typeName).arg(number).arg(suffix));
    if (decoded.isNull())
        return nullptr;  // not cached: nothing was decoded
    // Qt's own conversion blends like straight alpha does and spares a conversion per paint.
    if (decoded.hasAlphaChannel())
        decoded = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    decoded.setDevicePixelRatio(scale);
    auto inserted = cache.emplace(std::make_tuple(typeName, number, scale),
                                  std::make_unique<const QImage>(std::move(decoded)));
    return inserted.first->second.get();
}

bool DrawResourceImage(QPainter* painter, const char* type, unsigned id, const QRect& rect,
                       qreal devicePixelRatio)
{
    const QImage* image = nullptr;
    if (PictureScale(devicePixelRatio) == 2)
        image = LoadResourceImageGdiplus(type, id, 2);
    if (image == nullptr)
        image = LoadResourceImageGdiplus(type, id);
    if (image == nullptr)
        return false;
    if (painter != nullptr && rect.width() > 0) {
        // 1:1, never scaled: the part of the picture under the rectangle's horizontal extent, at
        // the picture's own height from rect.top; rect.bottom plays no part. A large picture
        // covers the same logical area with device pixels.
        const int scale = qRound(image->devicePixelRatio());
        const QRect area(rect.left(), rect.top(), rect.width(), image->height() / scale);
        const QRect source(area.left() * scale, area.top() * scale, area.width() * scale,
                           area.height() * scale);
        painter->drawImage(area, *image, source);
    }
    return true;
}
