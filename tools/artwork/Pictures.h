// The skin's pictures, drawn with QPainter so that they can be made again at any time.
#pragma once

#include <QImage>
#include <QList>

struct Picture
{
    unsigned id;
    QImage image;  // Format_ARGB32 for pictures with alpha, Format_RGB32 for opaque ones
};

// `scale` 2 draws the same pictures at twice the size for screens with a device pixel ratio of 2;
// the drawing is the same, in logical pixels, on a canvas twice as large.

// Every "PNG" picture of the skin, in ID order.
QList<Picture> DrawPngPictures(int scale = 1);

QImage DrawBackground(int scale = 1);           // bitmap 130, 479 x 383
QImage DrawAppIcon(int size);                   // icon 128
QList<QImage> DrawBannerSlides(int scale = 1);  // GIF 170, four slides of 479 x 236
