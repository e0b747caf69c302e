// Dialog units to pixels, as both windows' templates are laid out: through the dialog font's
// base units, a quarter of the average letter width across and an eighth of the line height
// down.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace dlg {

// value * numerator / denominator in 64 bits, rounded to the nearest integer with halves away
// from zero, so that a negative offset mirrors the positive one.
int MulDiv(int value, int numerator, int denominator);

// Horizontal and vertical base units of `font`: the average width of the Latin letters and
// the line height, as dialog-unit conversion defines them.
QSize DialogBaseUnits(const QFont& font);

// A rectangle in dialog units to pixels: x and width by base.width / 4, y and height by
// base.height / 8, rounded.
QRect DialogUnitsToPixels(const QRect& units, const QSize& base);

}  // namespace dlg
