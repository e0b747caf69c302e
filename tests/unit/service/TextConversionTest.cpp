/*
 * Pins down Utf8ToWide and WideToUtf8, which convert between UTF-8 bytes and 16-bit units. Each
 * case is checked in one direction or both. The decode-only rows record how lenient decoding is: a
 * stray continuation byte kept as its value, sequences of four to six bytes cut to their low 16
 * bits, follow bytes left unchecked, and an empty result when the text ends inside a sequence.
 * Results are compared as hex so that a mismatch shows the exact units or bytes. A final test
 * round-trips all 65536 units, lone surrogates included.
 */
#include "service/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>

#include "tests/unit/service/TestHex.h"

namespace {

std::string HexUnits(const std::u16string& units)
{
    std::string hex;
    // "%04X " writes at most 5 characters plus NUL for a 16-bit unit, e.g. "FFFF ", so 8 bytes
    // suffice.
    char buffer[8];
    for (const char16_t u : units) {
        std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(u));
        hex += buffer;
    }
    return hex;
}

enum class Direction
{
    Decode,  // only Utf8ToWide(bytes) == units
    Encode,  // only WideToUtf8(units) == bytes
    Both,
};

struct ConversionCase
{
    const char* name;
    Direction direction;
    std::string bytes;
    std::u16string units;
};

TEST(TextConversion, Cases)
{
    // Examples: F0 9F 98 80 carries 0x1F600, of which 0xF600 is kept; the six-byte row carries
    // 2^30 + 0x42, whose low 16 bits give 'B'.
    const ConversionCase cases[] = {
        {"empty", Direction::Both, "", u""},
        {"ASCII", Direction::Both, "A~\x7F", u"A~\x7F"},
        {"two bytes, lowest", Direction::Both, "\xC2\x80", u"\x0080"},
        {"two bytes, e acute", Direction::Both, "\xC3\xA9", u"\x00E9"},
        {"two bytes, highest", Direction::Both, "\xDF\xBF", u"\x07FF"},
        {"three bytes, lowest", Direction::Both, "\xE0\xA0\x80", u"\x0800"},
        {"three bytes, CJK", Direction::Both, "\xE4\xB8\xAD", u"\x4E2D"},
        {"three bytes, highest", Direction::Both, "\xEF\xBF\xBF", u"\xFFFF"},
        {"ASCII then CJK", Direction::Both, "A\xE4\xB8\xAD", u"A\x4E2D"},
        {"surrogate pair encoded unit by unit", Direction::Both, "\xED\xA0\xBD\xED\xB8\x80",
         std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"stray continuation byte kept as its value", Direction::Decode, "\xB5", u"\x00B5"},
        {"four bytes keep the low 16 bits", Direction::Decode, "\xF0\x9F\x98\x80", u"\xF600"},
        {"five bytes keep the low 16 bits", Direction::Decode, "\xFB\xBF\xBF\xBF\xBF", u"\xFFFF"},
        {"six bytes keep the low 16 bits", Direction::Decode, "\xFD\x80\x80\x80\x81\x82", u"B"},
        {"following bytes are not checked", Direction::Decode, "\xC3\x41", u"\x00C1"},
        {"cut-off two-byte sequence", Direction::Decode, "\xC3", u""},
        {"cut-off three-byte sequence", Direction::Decode, "\xE4\xB8", u""},
        {"cut-off sequence loses the text before it", Direction::Decode, "A\xE4", u""},
        {"cut-off four-byte sequence", Direction::Decode, "\xF0\x9F\x98", u""},
        {"cut-off five-byte sequence", Direction::Decode, "xy\xFB\xBF\xBF\xBF", u""},
        {"cut-off six-byte sequence", Direction::Decode, "\xFD\x80\x80\x80\x81", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.direction != Direction::Encode) {
            EXPECT_EQ(HexUnits(Utf8ToWide(c.bytes)), HexUnits(c.units));
        }
        if (c.direction != Direction::Decode) {
            // The surrogate-pair row shows each unit encoded alone as three bytes, not as one
            // four-byte sequence.
            EXPECT_EQ(ToHex(WideToUtf8(c.units)), ToHex(c.bytes));
        }
    }
}

// Every 16-bit unit survives a trip through UTF-8 and back.
TEST(TextConversion, EveryUnitRoundTrips)
{
    std::u16string all;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        all += static_cast<char16_t>(u);
    }
    // The text covers 0x0000 to 0xFFFF, so any unit that is lost or changed on the way there or
    // back fails this single comparison.
    EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

}  // namespace
