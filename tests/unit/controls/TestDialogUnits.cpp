// Dialog units to pixels: rounding to the nearest pixel, halves away from zero on both sides of
// zero, and 64-bit intermediate products.
#include <gtest/gtest.h>

#include <climits>

#include "controls/DialogUnits.h"

namespace {

TEST(DialogUnits, RoundsToTheNearestPixelSymmetrically)
{
    struct Row
    {
        int value, numerator, denominator, expected;
    };
    const Row rows[] = {
        {0, 7, 4, 0},
        {4, 7, 4, 7},
        {1, 6, 4, 2},    // 1.5 rounds up
        {-1, 6, 4, -2},  // -1.5 rounds away from zero, as 1.5 does
        {-3, 6, 4, -5},  // -4.5: a truncating conversion gave -4 here
        {3, 6, 4, 5},
        {-2, 7, 4, -4},            // -3.5
        {-1, 7, 8, -1},            // -0.875
        {-1, 3, 8, 0},             // -0.375
        {INT_MAX, 4, 4, INT_MAX},  // the product does not overflow 32 bits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.value << " * " << row.numerator << " / " << row.denominator);
        EXPECT_EQ(dlg::MulDiv(row.value, row.numerator, row.denominator), row.expected);
    }
}

TEST(DialogUnits, RectangleUsesAQuarterAcrossAndAnEighthDown)
{
    const QSize base(7, 16);
    EXPECT_EQ(dlg::DialogUnitsToPixels(QRect(8, 16, 296, 200), base), QRect(14, 32, 518, 400));
    EXPECT_EQ(dlg::DialogUnitsToPixels(QRect(-3, -5, 1, 1), base), QRect(-5, -10, 2, 2));
}

}  // namespace
