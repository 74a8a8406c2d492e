/*
 * Pins down what the formatter writes and which errors it throws, including where it differs from
 * the C library's printf. Tables of format, arguments and expected text or message go through
 * CheckCases and CheckErrors, while cases that need live streams, atomics, threads or addresses
 * call FormatToString or FormatToStream directly. A sweep compares plain formats with snprintf.
 * Later tests cover stream state, locale and thread exit, and the last ones follow
 * FormatBilingual, which formats the untranslated text first and asks the translation function
 * only if that succeeded.
 */
#include <util/format/tinyformat.h>

#include <util/strings/translation.h>
#include <test/fixtures/format_cases.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using tinyformat::FormatToString;
using namespace format_cases;

// Thrown when the format asks for more values than were passed; NOT_ENOUGH is the reverse, a value
// left over at the end.
constexpr const char* TOO_MANY = "tinyformat: Too many conversion specifiers in format string";
constexpr const char* NOT_ENOUGH = "tinyformat: Not enough conversion specifiers in format string";
constexpr const char* OUT_OF_RANGE = "tinyformat: Positional argument out of range";
constexpr const char* NON_POSITIONAL = "tinyformat: Non-positional argument used after a positional one";
constexpr const char* NO_STAR_ARG = "tinyformat: Not enough arguments to read variable width or precision";
constexpr const char* PERCENT_N = "tinyformat: %n conversion spec not supported";
constexpr const char* END_OF_STRING = "tinyformat: Conversion spec incorrectly terminated by end of string";
constexpr const char* FIELD_TOO_LARGE = "tinyformat: Width or precision out of range";

// Stand-ins with the shape of the enumerations the node formats.
enum ServiceFlags : uint64_t { NODE_NONE = 0, NODE_NETWORK = 1, NODE_HIGH = uint64_t{1} << 40 };
// No underlying type is fixed here, unlike ServiceFlags, so both kinds of enumeration are
// formatted.
enum HTTPStatusCode { HTTP_OK = 200, HTTP_NOT_FOUND = 404 };
struct CBlockIndex
{
    int nHeight{0};
};

// An integer precision acts as a zero-filled width that counts a minus sign: "%.3d" of -7 gives
// "-07", where printf gives "-007". A '+' flag adds one column, so 7 becomes "+007". When a width
// is given too, the precision has no effect: "%5.3d" of 7 is four blanks and a 7.
TEST(TinyformatTest, FormatStringParsing)
{
    // The ' ' flag turns plus signs into blanks, the one in an exponent included, hence "
    // 1.500000e 00". Flags count only before the width: in "%5-d" the '-' ends the specification,
    // so 5 is written in five columns and the "d" follows as plain text.
    CheckCases({
        {"100%%", With(), "100%"},
        {"%%%%", With(), "%%"},
        {"a%%b%sc", With(1), "a%b1c"},
        {"", With(), ""},
        {"no specs", With(), "no specs"},
        {"%5d", With(42), "   42"},
        {"%-5d", With(42), "42   "},
        {"%05d", With(42), "00042"},
        {"%05d", With(-42), "-0042"},
        {"%0-5d", With(42), "42   "},
        {"%-05d", With(42), "42   "},
        {"%+d", With(42), "+42"},
        {"% d", With(42), " 42"},
        {"% d", With(-42), "-42"},
        {"% +d", With(42), "+42"},
        {"%+ d", With(42), "+42"},
        {"% 5d", With(42), "   42"},
        {"% 05d", With(42), " 0042"},
        {"% e", With(1.5), " 1.500000e 00"},
        {"%.3d", With(7), "007"},
        {"%+.3d", With(7), "+007"},
        {"%.3d", With(-7), "-07"},
        {"%5.3d", With(7), "    7"},
        {"%*.3d", With(0, 7), "7"}, // a width field of 0 still counts as a width
        {"%0.3d", With(7), "007"},
        {"%.3x", With(255), "0ff"},
        {"%.3X", With(255), "0FF"},
        {"%.4o", With(8), "0010"},
        {"%#x", With(255), "0xff"},
        {"%X", With(255), "FF"},
        {"%#X", With(255), "0XFF"},
        {"%#o", With(8), "010"},
        {"%*d", With(5, 42), "   42"},
        {"%*d", With(-5, 42), "42   "},
        {"%-*d", With(5, 42), "42   "},
        {"%.*d", With(3, 7), "007"},
        {"%*.*f", With(8, 2, 2.5), "    2.50"},
        {"%.*f", With(-1, 2.5), "2.500000"},
        {"%.f", With(2.25), "2"},
        {"%.d", With(7), "7"},
        {"%1$s %1$s", With("a"), "a a"},
        {"%2$s %1$s", With("a", "b"), "b a"},
        {"%1$s", With("a", "b"), "a"},
        {"%s %1$s", With("a"), "a a"},
        {"%1$*2$d|", With(7, 4), "   7|"},
        {"%2$.*1$f", With(2, 3.14159), "3.14"},
        {"%1$-5d|%1$05d", With(42), "42   |00042"},
        {"%lld", With(5), "5"},
        {"%zu", With(5), "5"},
        {"%hhd %jd %td %Lf %lu", With(1, 2, 3, 1.5, 4), "1 2 3 1.500000 4"},
        {"%y", With(5), "5"},
        {"%y", With(2.5), "2.5"},
        {"%5-d", With(5), "    5d"},
        {"%5#x", With(255), "  255x"}, // '#' ends the specification
        {"%00005d", With(42), "00042"},
        {"%0#6x", With(255), "0x00ff"},
        {"%#-8o|", With(8), "010     |"},
    });
}

// A star takes an argument before the value does. "%*d" with one argument therefore has a width
// but no value and gives TOO_MANY, while with no argument at all the star itself fails with
// NO_STAR_ARG.
TEST(TinyformatTest, FormatStringErrors)
{
    // Positions count from 1, so "%0$s" is out of range. After a numbered argument, later values
    // and stars must be numbered as well; the other order, "%s %1$s", is accepted.
    CheckErrors({
        {"%s", With(), TOO_MANY},
        {"%d %d", With(1), TOO_MANY},
        {"%*d", With(5), TOO_MANY},
        {"%.*d", With(5), TOO_MANY},
        {"", With(5), NOT_ENOUGH},
        {"%d", With(1, 2), NOT_ENOUGH},
        {"100%%", With(1), NOT_ENOUGH},
        {"%0$s", With(1), OUT_OF_RANGE},
        {"%2$s", With(1), OUT_OF_RANGE},
        {"%1$s", With(), OUT_OF_RANGE},
        {"%1$*0$d", With(1), OUT_OF_RANGE},
        {"%1$*3$d", With(1, 2), OUT_OF_RANGE},
        {"%1$*$d", With(1, 2), OUT_OF_RANGE},
        {"%1$s %s", With("a", "b"), NON_POSITIONAL},
        {"%1$s %5d", With("a", "b"), NON_POSITIONAL},
        {"%1$s %05d", With("a", "b"), NON_POSITIONAL},
        {"%1$*d", With(1, 2), NON_POSITIONAL},
        {"%1$.*d", With(1, 2), NON_POSITIONAL},
        {"%1$*2d", With(1, 2), NON_POSITIONAL},
        {"%*d", With(), NO_STAR_ARG},
        {"%.*d", With(), NO_STAR_ARG},
        {"%*.*d", With(3), NO_STAR_ARG},
        {"%n", With(1), PERCENT_N},
        {"%ln", With(1), PERCENT_N},
        {"%", With(), END_OF_STRING},
        {"abc%", With(1), END_OF_STRING},
        {"%-", With(1), END_OF_STRING},
        {"%5", With(1), END_OF_STRING},
        {"%.3l", With(1), END_OF_STRING},
        {"%1$", With(1), END_OF_STRING},
        {"%#", With(1), END_OF_STRING},
        {"%*d", With(std::string("5"), 1), NOT_INT},
        {"%*d", With("5", 1), NOT_INT},
        {"%.*f", With(std::string_view("2"), 1.0), NOT_INT},
        {"%1$*2$d", With(1, "x"), NOT_INT},
    });
}

// 65535 is the largest width or precision accepted and 65536 already fails. The sign of a star
// width does not help: -16777216 fails too, and INT_MIN is tried because its negation does not fit
// an int. The twenty nines do not fit 64 bits, so the digits must be bounded while they are read.
TEST(TinyformatTest, HugeWidthOrPrecisionIsAFormatError)
{
    // Each of these used to build its field on the stack and end the process.
    CheckErrors({
        {"%*d", With(16777216, 1), FIELD_TOO_LARGE},
        {"%20000000d", With(1), FIELD_TOO_LARGE},
        {"%020000000d", With(1), FIELD_TOO_LARGE},
        {"%-20000000d", With(1), FIELD_TOO_LARGE},
        {"%*d", With(-16777216, 1), FIELD_TOO_LARGE},
        {"%*d", With(INT_MIN, 1), FIELD_TOO_LARGE},
        {"%*s", With(65536, "x"), FIELD_TOO_LARGE},
        {"%.20000000f", With(1.0), FIELD_TOO_LARGE},
        {"%.*d", With(16777216, 1), FIELD_TOO_LARGE},
        {"%1$*2$d", With(1, 16777216), FIELD_TOO_LARGE},
        {"%99999999999999999999d", With(1), FIELD_TOO_LARGE},
    });
    // The largest allowed field still formats in full.
    EXPECT_EQ(FormatToString("%*d", 65535, 7), std::string(65534, ' ') + "7");
    // "-7" takes two columns and 65533 blanks fill the rest of the 65535.
    EXPECT_EQ(FormatToString("%-65535d|", -7), "-7" + std::string(65533, ' ') + "|");
    // Precision counts only the digits after the point, so the whole text is two characters longer
    // than the limit.
    EXPECT_EQ(FormatToString("%.65535f", 1.0), "1." + std::string(65535, '0'));
    // A negative precision still counts as absent, however large.
    EXPECT_EQ(FormatToString("%.*f", INT_MIN, 2.5), "2.500000");
}

// With a precision, "%s" first writes the value as text and then cuts it: 3.14159 at three
// characters is "3.1". On this path true is written as "1", not "true". A width given together
// with the precision is not applied, so "%10.3s" of "abcdef" is just "abc".
TEST(TinyformatTest, ArgumentValues)
{
    // Read as a C string this ends at the inner NUL, after "ab". The std::string rows carry their
    // length and keep the NUL and what follows.
    const char text_with_nul[] = "ab\0cd";
    // "%c" narrows a number to one character: 321 is 256 + 65 and gives 'A', and 65.9 loses its
    // fraction first. The row with char 0xff expects -1, which holds where char is signed.
    CheckCases({
        {"%s", With(true), "true"},
        {"%d", With(true), "1"},
        {"%.3s", With(true), "1"},
        {"%6s", With(false), " false"},
        {"%c", With(65), "A"},
        {"%c", With(321), "A"},
        {"%c", With(65.9), "A"},
        {"%c", With(65u), "A"},
        {"%c", With(int64_t{65}), "A"},
        {"%d", With('A'), "65"},
        {"%x", With('A'), "41"},
        {"%s", With('A'), "A"},
        {"%c", With('A'), "A"},
        {"%3c", With('A'), "  A"},
        {"%-3s|", With('A'), "A  |"},
        {"%s", With(static_cast<unsigned char>(65)), "A"},
        {"%d", With(static_cast<unsigned char>(200)), "200"},
        {"%x", With(static_cast<unsigned char>(200)), "c8"},
        {"%d", With(static_cast<char>(0xff)), "-1"},
        {"%d", With(static_cast<signed char>(-5)), "-5"},
        {"%s", With(static_cast<signed char>(66)), "B"},
        {"%x", With(-1), "ffffffff"},
        {"%.5s", With('A'), "A"},
        {"%.2s", With(12345), "12"},
        {"%.10s", With(12345), "12345"},
        {"%.3s", With(3.14159), "3.1"},
        {"%.2f", With(3.14159), "3.14"},
        {"%s", With(1234567.0), "1.23457e+06"},
        {"%s", With(0.1), "0.1"},
        {"%8s", With(3.5), "     3.5"},
        {"%s", With(1.5f), "1.5"},
        {"%.1f", With(0.25f), "0.2"},
        {"%.3s", With(std::string("abcdef")), "abc"},
        {"%10.3s", With(std::string("abcdef")), "abc"},
        {"%10s", With(std::string("abcdef")), "    abcdef"},
        {"%-10s|", With(std::string("abcdef")), "abcdef    |"},
        {"%.10s", With(std::string("abc")), "abc"},
        {"%.0s", With(std::string("abc")), ""},
        {"%s", With(std::string("ab\0cd", 5)), std::string("ab\0cd", 5)},
        {"%.4s", With(std::string("ab\0cd", 5)), std::string("ab\0c", 4)},
        {"%.3s", With(text_with_nul), "ab"},
        {"%s", With(text_with_nul), "ab"},
        {"%c", With("abc"), "abc"},
        {"%c", With(std::string("abc")), "abc"},
        {"%d", With(std::string("abc")), "abc"},
        {"%x", With("abc"), "abc"},
        {"%s", With(42), "42"},
        {"%5s|%-5s|", With(std::string_view("ab"), std::string_view("cd")), "   ab|cd   |"},
        {"%.1s", With(std::string_view("xyz")), "x"},
        {"%.1s", With(false), "0"},
        {"%d", With(HTTP_NOT_FOUND), "404"},
        {"%x", With(NODE_HIGH), "10000000000"},
        {"x%x.%s", With(NODE_NETWORK, "y"), "x1.y"},
        {"%016x", With(static_cast<ServiceFlags>(NODE_HIGH | NODE_NETWORK)), "0000010000000001"},
    });
}

// A star argument is converted to int whatever its arithmetic type. Fractions are dropped toward
// zero, so -3.9 becomes -3, and a negative width means left-adjusted: the 1 is followed by two
// blanks.
TEST(TinyformatTest, StarArgumentTypes)
{
    // Atomics cannot be copied, so they are passed straight to FormatToString below instead of
    // going through the table.
    std::atomic<int> atomic_width{4};
    // Only the low 32 bits are used, so 2^32 + 3 gives a width of 3.
    std::atomic<unsigned long long> atomic_wide{(1ull << 32) + 3};
    CheckCases({
        {"%*d", With(5.9, 1), "    1"},
        {"%*d", With(-3.9, 1), "1  "},
        {"%*d", With(2.5f, 1), " 1"},
        {"%*d", With(true, 1), "1"},
        {"%*d", With(false, 1), "1"},
        {"%*d", With(static_cast<char>(3), 1), "  1"},
        {"%*d", With(static_cast<unsigned char>(3), 1), "  1"},
        {"%*d", With(static_cast<unsigned short>(3), 1), "  1"},
        {"%*d", With(3u, 1), "  1"},
        {"%*d", With(3L, 1), "  1"},
        {"%*d", With(3UL, 1), "  1"},
        {"%*d", With(3LL, 1), "  1"},
        {"%*d", With(3ULL, 1), "  1"},
        // Only the low 32 bits count.
        {"%*d", With((int64_t{1} << 32) + 3, 1), "  1"},
        {"%*d", With((uint64_t{1} << 32) + 3, 1), "  1"},
        {"%*d", With(0xffffffffu, 1), "1"}, // reads as -1: left-adjusted width 1
        {"%*d|", With(static_cast<ServiceFlags>((uint64_t{1} << 40) | 3), 1), "  1|"},
        {"%*d", With(HTTP_OK, 1), std::string(199, ' ') + "1"},
    });
    EXPECT_EQ(FormatToString("%*d|", atomic_width, 1), "   1|");
    EXPECT_EQ(FormatToString("%*d|", atomic_wide, 1), "  1|");
    // Pointers are refused as a width even when they are null; they are not read as 0.
    CheckErrors({
        {"%*d", With(TranslatableLiteral{"x"}, 1), NOT_INT},
        {"%*d", With(static_cast<const CBlockIndex*>(nullptr), 1), NOT_INT},
        {"%*d", With(static_cast<const char*>(nullptr), 1), NOT_INT},
    });
}

// Formats outside the corner cases where the two differ give exactly what the C library gives.
TEST(TinyformatTest, AgreesWithPrintfOnCommonFormats)
{
    const char* int_formats[] = {"%d",   "%i",    "%5d",    "%-5d", "%05d", "%+d", "%+5d", "%-+5d", "% d",
                                 "% 5d", "% 05d", "%+05d",  "%x",   "%X",   "%#x", "%#X",  "%o",    "%#o",
                                 "%08x", "%-8x|", "%#010x", "%1d",  "%12d", "%+x", "% x",  "%-#6o|"};
    const long long int_values[] = {0, 1, 7, 42, -42, 255, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN};
    for (const char* fmt : int_formats) {
        for (const long long v : int_values) {
            // The same conversion with the length modifier printf needs.
            std::string cfmt = fmt;
            // Flags and digits contain none of these letters, so the first match is the conversion
            // letter and "ll" goes right before it: "%#010x" becomes "%#010llx".
            const std::size_t conv = cfmt.find_first_of("dixXo");
            cfmt.insert(conv, "ll");
            // The inserted "ll" has moved the conversion letter two places on.
            const bool is_signed = cfmt[conv + 2] == 'd' || cfmt[conv + 2] == 'i';
            char buf[128];
            if (is_signed) {
                std::snprintf(buf, sizeof(buf), cfmt.c_str(), v);
            } else {
                std::snprintf(buf, sizeof(buf), cfmt.c_str(), static_cast<unsigned long long>(v));
            }
            SCOPED_TRACE(std::string(fmt) + " of " + std::to_string(v));
            // Values outside the range of int would change in the cast, so only the wider types
            // below see them.
            if (v >= INT_MIN && v <= INT_MAX) {
                if (is_signed) {
                    EXPECT_EQ(FormatToString(fmt, static_cast<int>(v)), buf);
                } else {
                    // Negative ints print as their unsigned 32-bit pattern in hex and octal.
                    char buf32[64];
                    // The unchanged fmt is used here because it has no "ll" and so expects a
                    // 32-bit value: -42 prints as ffffffd6, not as sixteen digits.
                    std::snprintf(buf32, sizeof(buf32), fmt, static_cast<unsigned int>(v));
                    EXPECT_EQ(FormatToString(fmt, static_cast<int>(v)), buf32);
                    EXPECT_EQ(FormatToString(fmt, static_cast<unsigned int>(v)), buf32);
                }
            }
            // The results for long and size_t are compared with buf, which was made from a long
            // long, so these types must be 64 bits wide.
            if (is_signed) {
                EXPECT_EQ(FormatToString(fmt, static_cast<long>(v)), buf);
                EXPECT_EQ(FormatToString(fmt, v), buf);
                EXPECT_EQ(FormatToString(fmt, static_cast<int64_t>(v)), buf);
            } else {
                EXPECT_EQ(FormatToString(fmt, static_cast<unsigned long>(v)), buf);
                EXPECT_EQ(FormatToString(fmt, static_cast<unsigned long long>(v)), buf);
                EXPECT_EQ(FormatToString(fmt, static_cast<uint64_t>(v)), buf);
                EXPECT_EQ(FormatToString(fmt, static_cast<size_t>(v)), buf);
            }
        }
    }

    // "% f" is listed but "% e" is not: the blank flag also changes the plus sign in an exponent,
    // which printf leaves alone.
    const char* float_formats[] = {"%f",      "%.2f",  "%10.3f", "%-10.3f|",  "%e",   "%.3e",
                                   "%E",      "%g",    "%G",     "%.10g",     "%+f",  "% f",
                                   "%010.2f", "%#g",   "%#.3g",  "%a",        "%A",   "%.0f",
                                   "%.0e",    "%#.0f", "%+.3e",  "%-+12.4g|", "%12g", "%F"};
    const double float_values[] = {0.0,  -0.0,  1.5, -2.25, 3.14159,    1234567.0,
                                   1e-5, 1e300, 0.1, 2.5,   123456789.0};
    for (const char* fmt : float_formats) {
        for (const double v : float_values) {
            // 1e300 under "%f" has 301 digits before the point, and with the point, six decimals
            // and a sign it needs 309 characters.
            char buf[512];
            std::snprintf(buf, sizeof(buf), fmt, v);
            SCOPED_TRACE(std::string(fmt) + " of " + std::to_string(v));
            EXPECT_EQ(FormatToString(fmt, v), buf);
        }
    }

    // Width and precision are not combined here, because "%10.3s" comes out unpadded and would
    // differ from printf.
    const char* string_formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%.0s", "%1s"};
    const char* string_values[] = {"", "a", "hello", "hello world!"};
    for (const char* fmt : string_formats) {
        for (const char* v : string_values) {
            char buf[128];
            std::snprintf(buf, sizeof(buf), fmt, v);
            SCOPED_TRACE(std::string(fmt) + " of " + v);
            EXPECT_EQ(FormatToString(fmt, v), buf);
            EXPECT_EQ(FormatToString(fmt, std::string(v)), buf);
        }
    }
}

TEST(TinyformatTest, IntegerTypesOfEveryWidth)
{
    // The expected numbers are the limits of a 64-bit long.
    EXPECT_EQ(FormatToString("%d %d", std::numeric_limits<long>::min(), std::numeric_limits<long>::max()),
              "-9223372036854775808 9223372036854775807");
    EXPECT_EQ(FormatToString("%u %x", std::numeric_limits<unsigned long>::max(),
                             std::numeric_limits<unsigned long>::max()),
              "18446744073709551615 ffffffffffffffff");
    EXPECT_EQ(FormatToString("%lld %llu", std::numeric_limits<long long>::min(),
                             std::numeric_limits<unsigned long long>::max()),
              "-9223372036854775808 18446744073709551615");
    EXPECT_EQ(
        FormatToString("%zu %d", std::numeric_limits<size_t>::max(), std::numeric_limits<int64_t>::min()),
        "18446744073709551615 -9223372036854775808");
    EXPECT_EQ(FormatToString("%d %u", std::numeric_limits<short>::min(),
                             std::numeric_limits<unsigned short>::max()),
              "-32768 65535");
    EXPECT_EQ(FormatToString("%d %u", INT_MIN, UINT_MAX), "-2147483648 4294967295");
    EXPECT_EQ(FormatToString("%.3s", uint64_t{123456}), "123");
    std::atomic<int> ai{-17};
    std::atomic<unsigned long long> au{std::numeric_limits<unsigned long long>::max()};
    // Atomics are read as plain values: -17 in hex is 2^32 - 17, ffffffef, and "%.2s" cuts the
    // text of the largest value to "18".
    EXPECT_EQ(FormatToString("%d %u %x %.2s", ai, au, ai, au), "-17 18446744073709551615 ffffffef 18");
    // The assignment returns the plain int 66, not the atomic, and "%c" writes it as 'B'.
    EXPECT_EQ(FormatToString("%c", ai = 66), "B");
}

TEST(TinyformatTest, Pointers)
{
    static const char literal[] = "text";
    const CBlockIndex index{};
    const CBlockIndex* pindex = &index;
    // Addresses change from run to run, so the expected text is made by a standard stream from the
    // same pointer.
    std::ostringstream expected;
    expected << static_cast<const void*>(pindex);
    EXPECT_EQ(FormatToString("%s", pindex), expected.str());
    EXPECT_EQ(FormatToString("%d", pindex), expected.str());
    EXPECT_EQ(FormatToString("%p", pindex), expected.str());
    // "%.4s" cuts the address text to four characters, while "%.2p" of a C string below leaves the
    // address whole.
    EXPECT_EQ(FormatToString("%.4s", pindex), expected.str().substr(0, 4));

    std::ostringstream lit_address;
    lit_address << static_cast<const void*>(literal);
    EXPECT_EQ(FormatToString("%p", literal), lit_address.str());
    const char* cstr = literal;
    EXPECT_EQ(FormatToString("%p", cstr), lit_address.str());
    EXPECT_EQ(FormatToString("%.2p", cstr), lit_address.str());

    // '%p' of a null C string writes the address and never reads the text.
    const char* null_str = nullptr;
    std::ostringstream null_address;
    null_address << static_cast<const void*>(nullptr);
    // The '|' after the address shows that the stream is still good, unlike after a null string
    // under "%s".
    EXPECT_EQ(FormatToString("%p|", null_str), null_address.str() + "|");

    char mutable_text[] = "mut";
    char* mstr = mutable_text;
    EXPECT_EQ(FormatToString("%s %.2s %5s", mstr, mstr, mstr), "mut mu   mut");
}

TEST(TinyformatTest, CharacterArrays)
{
    // String literals arrive as arrays, not pointers.
    EXPECT_EQ(FormatToString("%s|%.3s|%.10s|%6s|%-6s|", "ab\0cd", "ab\0cd", "abc", "abc", "abc"),
              "ab|ab|abc|   abc|abc   |");
    // Text ignores a conversion letter that does not suit it: "xy" under "%c" and "z" under "%d"
    // are written in full.
    EXPECT_EQ(FormatToString("%.2s%c%d", "abcdef", "xy", "z"), "abxyz");
    const char array[4] = {'a', 'b', 'c', 'd'}; // no NUL: the precision bounds the read
    EXPECT_EQ(FormatToString("%.4s", array), "abcd");
}

TEST(TinyformatTest, NullCStringLosesTheRestOfTheOutput)
{
    const char* null_str = nullptr;
    // Writing a null C string sets the stream's bad bit, and later output to it is dropped, so
    // neither "b" nor the 5 appears and no error is thrown.
    EXPECT_EQ(FormatToString("a%sb%d", null_str, 5), "a");
    EXPECT_EQ(FormatToString("a%.4sb", null_str), "a");

    std::ostringstream out;
    out << "before ";
    // The same happens on a stream the caller owns: what was written before stays, and the bad bit
    // stays set for the caller to see.
    tinyformat::FormatToStream(out, "x%sy", null_str);
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.str(), "before x");

    // Under the ' ' flag the null text spoils only the temporary stream.
    EXPECT_EQ(FormatToString("a% 3sb", null_str), "a   b");
}

TEST(TinyformatTest, QuotedStrings)
{
    const std::string text = "a\"b&c";
    EXPECT_EQ(FormatToString("%s", std::quoted(text, '"', '&')), "\"a&\"b&&c\"");
    // The quoted text is nine characters long, as both the inner quote and the '&' get an escape,
    // so three blanks fill the width of 12.
    EXPECT_EQ(FormatToString("%12s|", std::quoted(text, '"', '&')), "   \"a&\"b&&c\"|");
    EXPECT_EQ(FormatToString("%.3s", std::quoted(text, '"', '&')), "\"a&");
    EXPECT_THROW(FormatToString("%*d", std::quoted(text, '"', '&'), 1), tinyformat::format_error);
}


TEST(TinyformatTest, TranslatableLiteralArgument)
{
    const TranslatableLiteral untranslated{"Done loading"};
    EXPECT_EQ(FormatToString("%s!", untranslated), "Done loading!");
    EXPECT_EQ(FormatToString("%.4s|%15s", untranslated, untranslated), "Done|   Done loading");

    int calls = 0;
    const TranslationFunction fn = [&](const char* text) {
        ++calls;
        return std::string("<") + text + ">";
    };
    // The literal is given the address of fn, so fn has to live as long as the literal is used.
    const TranslatableLiteral translated{"Done loading", &fn};
    EXPECT_EQ(FormatToString("%s %c", translated, translated), "<Done loading> <Done loading>");
    // One call for each conversion: the translation is not kept between the two uses of the same
    // literal.
    EXPECT_EQ(calls, 2);

    // An empty function behind a valid pointer counts like a null pointer: the text is written
    // untranslated.
    const TranslationFunction empty;
    EXPECT_EQ(FormatToString("%s", TranslatableLiteral{"as is", &empty}), "as is");
    EXPECT_EQ(FormatToString("%s", TranslatableLiteral{"as is", nullptr}), "as is");
}

TEST(TinyformatTest, CallerStreamStateIsRestoredAndNeverLeaks)
{
    std::ostringstream out;
    // If this state leaked into the conversions, 255 would print as 0XFF and the padding would be
    // stars.
    out << std::hex << std::uppercase << std::showbase << std::setfill('*') << std::setprecision(3)
        << std::scientific;
    const auto flags = out.flags();
    out.width(9);
    tinyformat::FormatToStream(out, "%d %s %s|%5d", 255, 1.5, true, 1);
    EXPECT_EQ(out.str(), "255 1.5 true|    1");
    EXPECT_EQ(out.flags(), flags);
    // An ordinary stream write resets the width to 0, so finding 9 here shows that it was put
    // back.
    EXPECT_EQ(out.width(), 9);
    EXPECT_EQ(out.precision(), 3);
    EXPECT_EQ(out.fill(), '*');
    // Literal text ignores the stream's width.
    out.str("");
    out.width(9);
    tinyformat::FormatToStream(out, "ab");
    EXPECT_EQ(out.str(), "ab");
}

TEST(TinyformatTest, TypedStreamFrontEndKeepsPartialOutput)
{
    std::ostringstream out;
    out << "kept:";
    // The missing third value is noticed only when its specification is reached, so everything
    // before that is already in the stream.
    EXPECT_THROW(tinyformat::FormatToStream(out, "%d and %d and %d", 1, 2), tinyformat::format_error);
    EXPECT_EQ(out.str(), "kept:1 and 2 and ");

    out.str("");
    // A left-over argument is noticed only after the whole format has been written.
    EXPECT_THROW(tinyformat::FormatToStream(out, "whole text", 1), tinyformat::format_error);
    EXPECT_EQ(out.str(), "whole text");

    out.str("");
    EXPECT_THROW(tinyformat::FormatToStream(out, "%s %*d", "a", "b", 1), tinyformat::format_error);
    // "b" is taken as the star width and refused, after "a" and the blank have been written.
    EXPECT_EQ(out.str(), "a ");
}

TEST(TinyformatTest, DriverReadsHandBuiltArgumentList)
{
    const int value = 42;
    const std::string text = "xy";
    // The records hold addresses of value and text, not copies, so both must outlive the list.
    const tinyformat::ArgumentRef list[] = {tinyformat::MakeArgumentRef(value),
                                            tinyformat::MakeArgumentRef(text)};
    EXPECT_EQ(list[0].m_value, &value);
    EXPECT_EQ(list[0].m_formatImpl, &tinyformat::WriteArgument<int>);
    EXPECT_EQ(list[0].m_toIntImpl, &tinyformat::ArgumentToInt<int>);
    EXPECT_EQ(list[1].m_value, &text);
    // The converter gets only the stored address and relies on the type chosen in MakeArgumentRef;
    // m_value and the functions of a record must belong together.
    EXPECT_EQ(list[0].m_toIntImpl(list[0].m_value), 42);
    EXPECT_THROW(list[1].m_toIntImpl(list[1].m_value), tinyformat::format_error);

    std::ostringstream out;
    tinyformat::FormatToStream(out, "%2$s=%1$04d", list, 2);
    EXPECT_EQ(out.str(), "xy=0042");

    std::ostringstream empty;
    // A null list with count 0 goes to the driver, not to the typed front end.
    tinyformat::FormatToStream(empty, "%%", nullptr, 0);
    EXPECT_EQ(empty.str(), "%");
    // With a count of 0 the null list is not read; the missing value gives the usual error.
    EXPECT_THROW(tinyformat::FormatToStream(empty, "%d", nullptr, 0), tinyformat::format_error);
}

TEST(TinyformatDeathTest, BrokenArgumentRecordStops)
{
    const int value = 1;
    const tinyformat::ArgumentRef no_value[] = {
        {nullptr, &tinyformat::WriteArgument<int>, &tinyformat::ArgumentToInt<int>}};
    const tinyformat::ArgumentRef no_writer[] = {{&value, nullptr, &tinyformat::ArgumentToInt<int>}};
    // Two records are needed because "%*d" takes the first as its width, and only a star argument
    // goes through m_toIntImpl.
    const tinyformat::ArgumentRef no_converter[] = {{&value, &tinyformat::WriteArgument<int>, nullptr},
                                                    {&value, &tinyformat::WriteArgument<int>, nullptr}};
    std::ostringstream out;
    // The statement runs in a child process, and the message it dies with must contain the name of
    // the broken member.
    EXPECT_DEATH(tinyformat::FormatToStream(out, "%d", no_value, 1), "m_value");
    EXPECT_DEATH(tinyformat::FormatToStream(out, "%d", no_writer, 1), "m_formatImpl");
    EXPECT_DEATH(tinyformat::FormatToStream(out, "%*d", no_converter, 2), "m_toIntImpl");
}


TEST(TinyformatTest, EachStringCallStartsFromANewStreamState)
{
    // A failing call leaves its formatting state behind, a null C string a bad stream.
    EXPECT_THROW(FormatToString("%#-+08x %n", 1), tinyformat::format_error);
    EXPECT_EQ(FormatToString("%s", static_cast<const char*>(nullptr)), "");
    EXPECT_THROW(FormatToString("%.3s %s", "abc"), tinyformat::format_error);
    // Plain decimal shows that the hex, sign and fill flags of the failed call are gone.
    EXPECT_EQ(FormatToString("a%sb", 255), "a255b");
    EXPECT_EQ(FormatToString("%s %s", true, 0.5), "true 0.5");
    const std::string long_text(200000, 'x');
    EXPECT_EQ(FormatToString("%s", long_text), long_text);
    // A short result after the long one must hold nothing of the earlier text.
    EXPECT_EQ(FormatToString("<%s>", "short"), "<short>");
}

// Groups digits by threes, so a stream that picked it up is easy to tell.
struct GroupingNumpunct : std::numpunct<char>
{
    char do_thousands_sep() const override { return ','; }
    // The grouping is a byte of value 3, not the digit '3'. The last group size repeats, so
    // 1234567 becomes 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(TinyformatTest, StringFormattingUsesTheLocaleOfANewStream)
{
    // Formatting once before the locale changes means that any state kept for this thread already
    // exists and must still follow the new locale.
    EXPECT_EQ(FormatToString("%d", 1234567), "1234567");
    // The new locale owns the facet and deletes it with its last copy, so there is no delete here.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct));
    std::ostringstream fresh;
    fresh << 1234567;
    const std::string grouped = FormatToString("%d", 1234567);
    // The global locale is restored before the checks, so the text they and later tests write is
    // not grouped.
    std::locale::global(previous);
    EXPECT_EQ(fresh.str(), "1,234,567");
    EXPECT_EQ(grouped, fresh.str());
    EXPECT_EQ(FormatToString("%d", 1234567), "1234567");
}

TEST(TinyformatTest, ConcurrentFormatting)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is not resized, so no lock is needed;
    // the counts are read only after join().
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                const std::string expected = "thread " + std::to_string(t) + " call " + std::to_string(i);
                if (FormatToString("thread %d call %s", t, std::to_string(i)) != expected) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Formats from a thread-local destructor that runs after the formatter's own
// per-thread state is gone.
struct FormatsOnThreadExit
{
    // Stays null until the thread sets it, and the destructor then formats nothing. The string
    // must outlive the thread.
    std::string* m_out{nullptr};
    ~FormatsOnThreadExit()
    {
        if (m_out) *m_out = FormatToString("late %d %s", 7, "call");
    }
};

TEST(TinyformatTest, FormattingDuringThreadExit)
{
    std::string late;
    std::thread thread([&late] {
        // Thread-local objects are destroyed in reverse order of construction. This one is made
        // before the first FormatToString call of the thread, so its destructor runs after that of
        // any state the formatter creates in that call.
        thread_local FormatsOnThreadExit on_exit;
        on_exit.m_out = &late;
        EXPECT_EQ(FormatToString("%d", 1), "1");
    });
    // The destructor runs before join() returns, so late can be read without a lock.
    thread.join();
    EXPECT_EQ(late, "late 7 call");
}

TEST(TinyformatTest, ManyArguments)
{
    EXPECT_EQ(FormatToString("%d%d%d%d%d%d%d%d%d%d %s %s %s %s %s %s %s %s %s", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                             "a", "b", "c", "d", "e", "f", "g", "h", "i"),
              "0123456789 a b c d e f g h i");
}

TEST(TinyformatTest, FormatBilingual)
{
    const bilingual_str error{"disk full", "Platte voll"};
    // Each result is built from its own half of the argument: "disk full" for untranslated,
    // "Platte voll" for translated. Without a translation function both use the same format text.
    const bilingual_str message =
        tinyformat::FormatBilingual(TranslatableFormat{"Wallet file creation failed: %s"}, error);
    EXPECT_EQ(message.untranslated, "Wallet file creation failed: disk full");
    EXPECT_EQ(message.translated, "Wallet file creation failed: Platte voll");

    const bilingual_str plain = tinyformat::FormatBilingual(TranslatableFormat{"%d%% of %s"}, 50, "blocks");
    EXPECT_EQ(plain.untranslated, "50% of blocks");
    EXPECT_EQ(plain.translated, "50% of blocks");

    const bilingual_str none = tinyformat::FormatBilingual(TranslatableFormat{"100%%"});
    EXPECT_EQ(none, (bilingual_str{"100%", "100%"}));

    const TranslationFunction empty;
    // The format stays "%s" for both halves, so the result equals the argument.
    EXPECT_EQ(tinyformat::FormatBilingual(TranslatableFormat{"%s", &empty}, error), error);
}

TEST(TinyformatTest, FormatBilingualTranslation)
{
    int calls = 0;
    std::string answer = "Fehler %2$s: %1$d";
    // answer is captured by reference, so assigning to it below changes the next translation.
    const TranslationFunction fn = [&](const char* text) {
        ++calls;
        EXPECT_STREQ(text, "Error %d: %s");
        return answer;
    };
    const TranslatableFormat fmt{"Error %d: %s", &fn};
    const bilingual_str reason{"bad", "schlecht"};

    bilingual_str result = tinyformat::FormatBilingual(fmt, 7, reason);
    EXPECT_EQ(result.untranslated, "Error 7: bad");
    // The translated format may reorder by number: %2$s takes the translated reason and %1$d the
    // 7.
    EXPECT_EQ(result.translated, "Fehler schlecht: 7");
    EXPECT_EQ(calls, 1);

    // Asked anew on every call.
    answer = "Fehler!";
    // "Error!" leaves both arguments unused, so the untranslated pass throws before fn is asked.
    EXPECT_THROW((void)tinyformat::FormatBilingual(TranslatableFormat{"Error!", &fn}, 1, reason),
                 tinyformat::format_error);
    EXPECT_EQ(calls, 1); // the untranslated format failed first
    answer = "Fehler %d %s %s";
    EXPECT_THROW(
        {
            try {
                (void)tinyformat::FormatBilingual(fmt, 7, reason);
            } catch (const tinyformat::format_error& e) {
                EXPECT_STREQ(e.what(), TOO_MANY);
                // Thrown again because EXPECT_THROW needs the exception to leave the block.
                throw;
            }
        },
        tinyformat::format_error);
    EXPECT_EQ(calls, 2);
    // Too few specifications in a translation fail like too many: the reason is left over.
    answer = "F %d";
    EXPECT_THROW((void)tinyformat::FormatBilingual(fmt, 7, reason), tinyformat::format_error);
    EXPECT_EQ(calls, 3);
    answer = "F %s %d";
    // The swapped letters do no harm, since "%s" writes a number and "%d" writes text as it is.
    EXPECT_EQ(tinyformat::FormatBilingual(fmt, 7, reason).translated, "F 7 schlecht");
    EXPECT_EQ(calls, 4);
}

TEST(TinyformatTest, FormatBilingualUntranslatedErrorSkipsTranslation)
{
    int calls = 0;
    const TranslationFunction fn = [&](const char* text) {
        ++calls;
        return std::string(text);
    };
    EXPECT_THROW((void)tinyformat::FormatBilingual(TranslatableFormat{"%s %s", &fn}, 1),
                 tinyformat::format_error);
    EXPECT_THROW((void)tinyformat::FormatBilingual(TranslatableFormat{"%n", &fn}, 1),
                 tinyformat::format_error);
    // Both formats already fail untranslated, one for a missing value and one for "%n", so fn is
    // not called.
    EXPECT_EQ(calls, 0);
}

} // namespace
