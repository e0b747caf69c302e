/*
 * Converts dialog units to pixels with Windows-style rounding.
 */
#include "controls/DialogUnits.h"

#include <QFontMetrics>
#include <QString>

namespace dlg {

int MulDiv(int value, int numerator, int denominator)
{
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    // Integer division truncates toward zero, so half is added or subtracted first. For example,
    // 63/4 gives (63+2)/4 = 16, and -63/4 gives (-65)/4 = -16.
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters/26 is twice the average over 52 letters, so the +1 and /2 round it. For example, 182
    // px gives (7+1)/2 = 4.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const QRect& units, const QSize& base)
{
    // With base 7×16, x = 10 gives 70/4 = 17.5, which rounds to 18 px.
    return {MulDiv(units.x(), base.width(), 4), MulDiv(units.y(), base.height(), 8),
            MulDiv(units.width(), base.width(), 4), MulDiv(units.height(), base.height(), 8)};
}

}  // namespace dlg
