/*
 * Pins the exact bytes that UniValue writes as JSON and that JsonEscape returns. Trees are built
 * by hand or read from text through Parsed, then written and compared with literal strings, while
 * the exhaustive escape tests build their expectation byte by byte with ExpectedEscape. The
 * round-trip tests depend on the parser too, so a failure there can come from reading as well as
 * from writing.
 */
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

UniValue Parsed(const std::string& text)
{
    UniValue v;
    // A failed parse is recorded but does not stop the caller, which goes on with whatever v
    // holds; gtest's fatal ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(v.parse_json(text)) << text;
    return v;
}

TEST(ToJson, CompactScalarsAndArrays)
{
    UniValue arr{UniValue::JARR};
    arr.append(UniValue{1});
    arr.append(UniValue{"a"});
    arr.append(UniValue{});
    arr.append(UniValue{true});
    arr.append(UniValue{false});
    EXPECT_EQ(arr.to_json(), "[1,\"a\",null,true,false]");

    struct Case {
        UniValue value;
        std::string json;
    };
    // Number text is written as stored, so 1.50 keeps its zero. A JBOOL is true just for the text
    // "1"; even "true" gives false. A type outside the enum writes nothing, whatever its text.
    const Case cases[] = {
        {UniValue{}, "null"},
        {UniValue{UniValue::JNUM, "1.50"}, "1.50"},
        {UniValue{UniValue::JNUM, "1E+05"}, "1E+05"},
        {UniValue{1.0 / 3}, "0.3333333333333333"},
        {UniValue{UniValue::JBOOL, ""}, "false"},
        {UniValue{UniValue::JBOOL, "0"}, "false"},
        {UniValue{UniValue::JBOOL, "true"}, "false"},
        {UniValue{UniValue::JBOOL, "1"}, "true"},
        {UniValue{UniValue::JNUM, ""}, ""},
        {UniValue{static_cast<UniValue::VType>(77), "ignored"}, ""},
        {UniValue{UniValue::JOBJ}, "{}"},
        {UniValue{UniValue::JARR}, "[]"},
        {UniValue{""}, "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.to_json(), c.json);
    EXPECT_EQ(g_null_univalue.to_json(), "null");
}

// The moved-from number writes no text but still takes its place in the array, so the comma before
// 5 remains.
TEST(ToJson, MovedFromNumberWritesNothing)
{
    UniValue n{5};
    UniValue taken = std::move(n);
    UniValue arr{UniValue::JARR};
    arr.append(n);
    arr.append(taken);
    EXPECT_EQ(arr.to_json(), "[,5]");
}

// The escape every byte must get, spelled out independently of the writer's table.
std::string ExpectedEscape(unsigned char c)
{
    switch (c) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case 0x22: return "\\\"";
    case 0x5C: return "\\\\";
    }
    if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\u%04x", c);
        return buf;
    }
    // Bytes from 0x80 up pass through singly, with no check that they form valid UTF-8.
    return std::string(1, static_cast<char>(c));
}

TEST(JsonEscape, EveryByte)
{
    // An int counter is needed: an unsigned char would wrap from 255 to 0 and the loop would never
    // end.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(JsonEscape(one), ExpectedEscape(static_cast<unsigned char>(b))) << b;
        std::string expected = "x";
        expected += ExpectedEscape(static_cast<unsigned char>(b));
        expected += 'y';
        EXPECT_EQ(JsonEscape(std::string{"x"} + one + 'y'), expected) << b;
    }
}

// Long texts are scanned eight bytes at a time: every byte, at every position
// of a text longer than two words, over a background of plain ASCII and of
// high bytes (whose top bit the word test must not mistake for a match).
TEST(JsonEscape, EveryBytePositionInLongTexts)
{
    for (const unsigned char background :
         {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x80), static_cast<unsigned char>(0xFF),
          static_cast<unsigned char>(0x21)}) {
        // Nineteen bytes are two words of eight and a tail of three, so the odd byte also lands in
        // the tail.
        for (size_t pos = 0; pos < 19; ++pos) {
            for (int b = 0; b < 256; ++b) {
                std::string raw(19, static_cast<char>(background));
                raw[pos] = static_cast<char>(b);
                std::string expected;
                for (const char c : raw)
                    expected += ExpectedEscape(static_cast<unsigned char>(c));
                ASSERT_EQ(JsonEscape(raw), expected)
                    << "byte " << b << " at " << pos << " over " << int{background};
            }
        }
    }
}

TEST(JsonEscape, SpotChecks)
{
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const Case cases[] = {
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},
        {"\x0b", "\\u000b"},
        {"\x1a", "\\u001a"},
        {"\x7f", "\\u007f"},
        {std::string("\0", 1), "\\u0000"},
        {"\t\"\\", "\\t\\\"\\\\"},
        {"a/b", "a/b"},
        {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},
        {"", ""},
        {"plain text with no escapes", "plain text with no escapes"},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.raw), c.escaped);
}

TEST(ToJson, StringsAndNamesAreEscaped)
{
    UniValue obj{UniValue::JOBJ};
    obj.append_pair("na\"me\n", UniValue{std::string("\x01\x1f\x7f\t\"\\/\xC3\xA9\xFF")});
    EXPECT_EQ(obj.to_json(), "{\"na\\\"me\\n\":\"\\u0001\\u001f\\u007f\\t\\\"\\\\/\xC3\xA9\xFF\"}");
}

TEST(ToJson, Pretty)
{
    struct Case {
        std::string input;
        unsigned int width;
        std::string json;
    };
    const Case cases[] = {
        {"{\"a\":1}", 4, "{\n    \"a\": 1\n}"},
        {"[]", 2, "[\n]"},
        {"{}", 4, "{\n}"},
        {"{\"e\":{},\"f\":[]}", 2, "{\n  \"e\": {\n  },\n  \"f\": [\n  ]\n}"},
        {"{\"a\":[1,{\"b\":null}],\"c\":\"x\"}", 2,
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": \"x\"\n}"},
        {"[[1,2],3]", 1, "[\n [\n  1,\n  2\n ],\n 3\n]"},
        {"5", 4, "5"},
        {"\"s\"", 4, "\"s\""},
    };
    for (const Case& c : cases) {
        const UniValue v = Parsed(c.input);
        EXPECT_EQ(v.to_json(c.width), c.json) << c.input;
        EXPECT_EQ(v.to_json(c.width, 1), c.json) << c.input; // level 1 is the same as 0
    }
}

TEST(ToJson, IndentLevelShiftsNestedOutput)
{
    const UniValue v = Parsed("{\"a\":1}");
    // Members are indented by width times level, 2 * 2 = 4 spaces, and the closing brace by one
    // level less, 2 spaces. The opening brace gets no indent.
    EXPECT_EQ(v.to_json(2, 2), "{\n    \"a\": 1\n  }");
    std::string out = "prefix";
    v.write_object_json(2, 1, out);
    EXPECT_EQ(out, "prefix{\n  \"a\": 1\n}");
    // The write functions append, as "prefix" showed, so the old text must go first.
    out.clear();
    Parsed("[true]").write_array_json(0, 1, out);
    EXPECT_EQ(out, "[true]");
}

TEST(ToJson, RoundTripKeepsOrderDuplicatesAndNumberTexts)
{
    struct Case {
        std::string input;
        std::string compact;
    };
    const Case cases[] = {
        {"{ \"z\" : 1.50, \"a\" : 2, \"z\" : 1E+05, \"m\" : [ -0 , 0.000 ] }",
         "{\"z\":1.50,\"a\":2,\"z\":1E+05,\"m\":[-0,0.000]}"},
        {"[\"a\\/b\", \"\\u00e9\", \"\x7F\", \"\\u0007\"]", "[\"a/b\",\"\xC3\xA9\",\"\\u007f\",\"\\u0007\"]"},
        {"[123456789012345678901234567890, -1e-999]", "[123456789012345678901234567890,-1e-999]"},
    };
    for (const Case& c : cases) {
        const UniValue v = Parsed(c.input);
        EXPECT_EQ(v.to_json(), c.compact);
        // Written pretty and read again, the tree is the same.
        EXPECT_EQ(Parsed(v.to_json(3)).to_json(), c.compact);
        EXPECT_EQ(Parsed(c.compact).to_json(), c.compact);
    }
}

TEST(ToJson, EveryAsciiByteSurvivesARoundTrip)
{
    UniValue arr{UniValue::JARR};
    // Stops at 0x7F because a lone higher byte is written raw, and the parser refuses it as
    // malformed UTF-8.
    for (int b = 0; b < 0x80; ++b) arr.append(UniValue{std::string(1, static_cast<char>(b))});
    const UniValue back = Parsed(arr.to_json());
    // Fatal, so that the indexing below stays within the array.
    ASSERT_EQ(back.size(), 0x80u);
    for (int b = 0; b < 0x80; ++b) EXPECT_EQ(back[static_cast<size_t>(b)].get_str(), std::string(1, static_cast<char>(b)));
}

TEST(ToJson, DeepTreeIsWritten)
{
    const std::string deep = std::string(512, '[') + std::string(512, ']');
    EXPECT_EQ(Parsed(deep).to_json(), deep);
    // The indented text is not compared directly; reading it back and writing it compactly must
    // restore all 512 levels.
    const std::string pretty = Parsed(deep).to_json(1);
    EXPECT_EQ(Parsed(pretty).to_json(), deep);
}

} // namespace
