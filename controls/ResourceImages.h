// Turning the compiled-in pictures into drawable images.
#pragma once

#include <QImage>
#include <QRect>

class QPainter;

// A new image decoded from :/PNG/<id>, premultiplied (Format_ARGB32_Premultiplied) when it has
// alpha; a null (0 x 0) image when the resource is missing or cannot be decoded. Caller owns it.
// The image remembers its resource number, for PictureForDevice.
QImage* LoadPngResourceImage(unsigned id);

// Multiplies blue, green and red by alpha / 255 (truncating) in every pixel of a straight-alpha
// 32-bit image (Format_ARGB32), which then is Format_ARGB32_Premultiplied; other formats, an
// already premultiplied image among them, are left alone.
void PremultiplyAlpha(QImage& image);

// 2 for a device pixel ratio above 1 (the pictures exist drawn at 1x and at 2x), else 1.
int PictureScale(qreal devicePixelRatio);

// The picture to draw for `image` on a device with the given pixel ratio: above 1, the same
// resource drawn at twice the size (":/PNG/<id>@2x", device pixel ratio 2, premultiplied like
// LoadPngResourceImage's), when `image` came from LoadPngResourceImage and the large drawing
// exists; otherwise `image` itself. The large pictures are kept for the process's life.
const QImage* PictureForDevice(const QImage* image, qreal devicePixelRatio);

// The decoded picture of resource `type`/`id` (only the low 16 bits of id count), decoded once
// and kept for the process's life (not owned by the caller); nullptr when it does not exist.
// `scale` 2 reads the twice-as-large drawing "<id>@2x", whose device pixel ratio is then 2.
const QImage* LoadResourceImageGdiplus(const char* type, unsigned id, int scale = 1);

// Draws resource `type`/`id` 1:1 at (rect.left, rect.top), rect.width() wide, at the image's own
// height; false when the resource is missing. `painter` may be null (then nothing is drawn).
// For a device pixel ratio above 1 the twice-as-large drawing covers the same logical area.
bool DrawResourceImage(QPainter* painter, const char* type, unsigned id, const QRect& rect,
                       qreal devicePixelRatio = 1);
