/*
 * Tests reading JSON text into a UniValue tree: which texts are taken, what tree comes out, and
 * what is left after a refusal. Tables and loops build a text, hand parse_json a view of it, then
 * look at the tree through to_json, its kind and its elements. The target often holds something
 * beforehand, because a success must replace it and a refusal must leave null. The longer tests
 * aim at nesting depth, the block-wise scan of strings, surrogate pairs, and the working room
 * reused between documents and threads.
 */
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct AcceptCase {
    std::string input;
    std::string compact; // what the parsed tree writes back
};

class ParseJsonAccepts : public testing::TestWithParam<AcceptCase>
{
};

// Reads one row and writes the tree back. Whitespace between tokens goes, while the spelling of
// numbers and the order of members stay.
TEST_P(ParseJsonAccepts, Table)
{
    const AcceptCase& c = GetParam();
    // An exact-size copy, so a read past the end of the view is caught.
    const std::vector<char> buffer(c.input.begin(), c.input.end());
    UniValue v{"previous"};
    ASSERT_TRUE(v.parse_json(std::string_view(buffer.data(), buffer.size()))) << c.input;
    EXPECT_EQ(v.to_json(), c.compact);
}

const AcceptCase kAccepted[] = {
    {"{}", "{}"},
    {" \t\r\n[ ] \n", "[]"},
    {"null", "null"},
    {"true", "true"},
    {"false", "false"},
    {"0", "0"},
    {"-1.5e3", "-1.5e3"},
    {"\"abc\"", "\"abc\""},
    {"1 \t\r\n", "1"},
    {"[1.50, 1E+05, -0]", "[1.50,1E+05,-0]"},
    {"{\"a\":1,\"b\":[true,null,\"x\"]}", "{\"a\":1,\"b\":[true,null,\"x\"]}"},
    {"{ \"b\" : 1.50 , \"a\" : [ 1E+05 , -0 ], \"b\": \"dup\" }", "{\"b\":1.50,\"a\":[1E+05,-0],\"b\":\"dup\"}"},
    {"[[[]],{},[{}]]", "[[[]],{},[{}]]"},
    {"{\"\":\"\"}", "{\"\":\"\"}"},
    {"{\"o\":{\"p\":{\"q\":[0]}}}", "{\"o\":{\"p\":{\"q\":[0]}}}"},
    {"\"a\\/b\\u00e9\"", "\"a/b\xC3\xA9\""},
    {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
    {"\"\\u0000\"", "\"\\u0000\""},
    {"[\"\\t\\\"\\\\\"]", "[\"\\t\\\"\\\\\"]"},
    {"[-0.0e-0,0,10]", "[-0.0e-0,0,10]"},
    {"[" + std::string(300, '7') + "]", "[" + std::string(300, '7') + "]"},
};
INSTANTIATE_TEST_SUITE_P(Reader, ParseJsonAccepts, testing::ValuesIn(kAccepted));

class ParseJsonRefuses : public testing::TestWithParam<std::string>
{
};

TEST_P(ParseJsonRefuses, Table)
{
    const std::string& input = GetParam();
    const std::vector<char> buffer(input.begin(), input.end());
    // Starts as an object with one member, so the checks below show that a refusal drops the old
    // tree as well as whatever was read of the new one.
    UniValue v{UniValue::JOBJ};
    v.append_pair("held", UniValue{1});
    EXPECT_FALSE(v.parse_json(std::string_view(buffer.data(), buffer.size()))) << input;
    EXPECT_TRUE(v.is_null()) << input;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.text(), "");
}

// Form feed, vertical tab and a byte order mark do not count as JSON whitespace. The two rows with
// a zero byte give their length of 4, since a plain literal would end at that byte: the first
// would shrink to the valid [1] and the second to an empty text.
const std::string kRefused[] = {
    "",
    " \t\r\n",
    "[1,2,]",
    "{\"a\":1,}",
    "[,1]",
    "[1 2]",
    "[1,,2]",
    "{,}",
    "{1:2}",
    "{\"a\" 1}",
    "{\"a\"}",
    "{\"a\":}",
    "{:1}",
    "{\"a\"::1}",
    "{\"a\":1:2}",
    "{\"a\":1 \"b\":2}",
    "{\"a\":1,,\"b\":2}",
    "[1:2]",
    "[\"a\":1]",
    "[}",
    "{]",
    "[]]",
    "{\"a\":1}}",
    "]",
    "}",
    ":",
    ",",
    "[",
    "{",
    "{\"a\":",
    "{\"a\"",
    "[1,",
    "[1,2,{\"a\":3}",
    "1 2",
    "nullnull",
    "[] []",
    "[1]x",
    "truex",
    "\"a\"\"b\"",
    "-",
    "[-]",
    "01",
    "[01]",
    "1.",
    "nul",
    "\xEF\xBB\xBF{}",
    "\f[]",
    "[]\f",
    "\v1",
    "1\v",
    std::string("[1]\0", 4),
    std::string("\0[1]", 4),
    "[\"\t\"]",
    "[\"\\ud800\"]",
    "[\"\xFF\"]",
    "{\"\xC3\":1}",
    "'a'",
    "[NaN]",
    "[Infinity]",
    "[+1]",
    "[.5]",
};
INSTANTIATE_TEST_SUITE_P(Reader, ParseJsonRefuses, testing::ValuesIn(kRefused));

// Depth 3 gives [[[]]].
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"k":{"k":1}}. The innermost value is a number, so the objects alone make up the
// depth.
std::string NestedObjects(size_t depth)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"k\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(ParseJson, NestingLimitIs512)
{
    UniValue v;
    EXPECT_TRUE(v.parse_json(NestedArrays(512)));
    EXPECT_EQ(v.to_json(), NestedArrays(512));
    EXPECT_FALSE(v.parse_json(NestedArrays(513)));
    EXPECT_TRUE(v.is_null());
    EXPECT_TRUE(v.parse_json(NestedObjects(512)));
    EXPECT_EQ(v.to_json(), NestedObjects(512));
    EXPECT_FALSE(v.parse_json(NestedObjects(513)));
    // Depth counts the containers open at once, not how many there are.
    std::string wide = "[";
    // With the outer array each element reaches depth 501, below the limit, though half a million
    // inner arrays are opened in all. The 0 added afterwards follows the last comma and makes the
    // count 1001.
    for (int i = 0; i < 1000; ++i) wide += NestedArrays(500) + ",";
    wide += "0]";
    EXPECT_TRUE(v.parse_json(wide));
    EXPECT_EQ(v.size(), 1001u);
    // A text cut inside deep nesting fails cleanly.
    EXPECT_FALSE(v.parse_json(std::string(100000, '[')));
}

TEST(ParseJson, TopLevelScalarsHaveTheirKind)
{
    struct Case {
        std::string input;
        UniValue::VType kind;
        std::string text;
    };
    // The text of a bool is "1" for true and empty for false, and null has an empty text too. Only
    // the string row is changed by decoding: its two-character escape becomes one newline.
    const Case cases[] = {
        {"null", UniValue::JNULL, ""},   {"true", UniValue::JBOOL, "1"},  {"false", UniValue::JBOOL, ""},
        {" 0 ", UniValue::JNUM, "0"},    {"-1.5e3", UniValue::JNUM, "-1.5e3"},
        {"1.50", UniValue::JNUM, "1.50"}, {"1E+05", UniValue::JNUM, "1E+05"}, {"-0", UniValue::JNUM, "-0"},
        {"\"s\\n\"", UniValue::JSTR, "s\n"},
    };
    for (const Case& c : cases) {
        UniValue v{UniValue::JARR};
        ASSERT_TRUE(v.parse_json(c.input)) << c.input;
        EXPECT_EQ(v.kind(), c.kind) << c.input;
        EXPECT_EQ(v.text(), c.text) << c.input;
        EXPECT_EQ(v.size(), 0u);
    }
}

TEST(ParseJson, DuplicateNamesAreKeptInOrder)
{
    UniValue v;
    ASSERT_TRUE(v.parse_json("{\"a\":1,\"b\":2,\"a\":3}"));
    EXPECT_EQ(v.member_names(), (std::vector<std::string>{"a", "b", "a"}));
    // Lookup by name stops at the first of two equal names; the later one is reached here by its
    // index.
    EXPECT_EQ(v["a"].text(), "1");
    EXPECT_EQ(v[size_t{2}].text(), "3");
}

TEST(ParseJson, SuccessReplacesTheOldContent)
{
    UniValue v{UniValue::JOBJ};
    v.append_pair("x", UniValue{1});
    ASSERT_TRUE(v.parse_json("[\"a\"]"));
    EXPECT_TRUE(v.is_array());
    EXPECT_EQ(v.size(), 1u);
    // The object read before had a member name. Asking an array for names must throw, whatever the
    // value held earlier.
    EXPECT_THROW(v.member_names(), UniValue::type_error);
    ASSERT_TRUE(v.parse_json("5"));
    EXPECT_TRUE(v.is_number());
    EXPECT_EQ(v.size(), 0u);
}

TEST(ParseJson, ViewNeedsNoTerminator)
{
    const std::string text = "[1]garbage";
    UniValue v;
    // Three bytes are a whole document even though more text follows in memory. A fourth brings
    // the "g" into the view, and the text is refused.
    EXPECT_TRUE(v.parse_json(std::string_view(text).substr(0, 3)));
    EXPECT_EQ(v.to_json(), "[1]");
    EXPECT_FALSE(v.parse_json(std::string_view(text).substr(0, 4)));
}

TEST(ParseJson, TreeShapeAndValues)
{
    UniValue v;
    ASSERT_TRUE(v.parse_json(R"({"name":"n","list":[1,{"x":null}],"flag":true,"num":-2.5})"));
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["name"].get_str(), "n");
    EXPECT_EQ(v["list"].size(), 2u);
    EXPECT_EQ(v["list"][size_t{0}].read_int<int>(), 1);
    EXPECT_TRUE(v["list"][size_t{1}]["x"].is_null());
    // An object with one member has no index 7, so finding 0 afterwards proves that the call wrote
    // it.
    size_t index = 7;
    EXPECT_TRUE(v["list"][size_t{1}].find_key_index("x", index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(v["flag"].read_bool());
    // -2.5 has an exact binary form, so a plain comparison holds.
    EXPECT_EQ(v["num"].read_double(), -2.5);
}

// A literal is scanned in blocks of sixteen bytes, then of eight, then one
// at a time; a byte that needs decoding or refusing must be found wherever
// it falls, and the text around it kept whole.
TEST(ParseJson, StringBytesAtEveryPositionOfTheScan)
{
    struct Piece
    {
        std::string literal; // as it stands in the literal
        bool accepted;
        std::string decoded;
    };
    // The refused pieces cover overlong forms (C0 80, C0 AF), raw control bytes below 0x20, a
    // continuation byte alone, a lead byte without its continuation, broken surrogate pairs and an
    // unknown escape. 0x7F is accepted, as JSON bars only the controls below 0x20.
    const Piece pieces[] = {
        {"x", true, "x"},
        {"\x7F", true, "\x7F"},
        {"\\\"", true, "\""},
        {"\\\\", true, "\\"},
        {"\\/", true, "/"},
        {"\\n", true, "\n"},
        {"\\u00e9", true, "\xC3\xA9"},
        {"\\ud83d\\ude00", true, "\xF0\x9F\x98\x80"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\\u0000", true, std::string("\0", 1)},
        {"\xC0\x80", false, ""},
        {"\xC0\xAF", false, ""},
        {"\t", false, ""},
        {"\x1F", false, ""},
        {std::string("\0", 1), false, ""},
        {"\x80", false, ""},
        {"\xC3", false, ""},
        {"\xFF", false, ""},
        {"\\ud800", false, ""},
        {"\\ud800\\udc00", true, "\xF0\x90\x80\x80"},
        {"\\ud800a\\udc00", false, ""},
        {"\\ud800\\n\\udc00", false, ""},
        {"\\x", false, ""},
    };
    for (const Piece& piece : pieces) {
        // Moves the piece through every offset of the first two sixteen-byte blocks and into a
        // third. With 20 letters ahead, it starts at offset 4 of the second block.
        for (size_t before = 0; before <= 40; ++before) {
            // The tails lie just below and at the two block sizes; 33 is two large blocks and one
            // byte, and 0 sets the piece right before the closing quotation mark.
            for (const size_t after :
                 {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{33}}) {
                const std::string body = std::string(before, 'a') + piece.literal + std::string(after, 'b');
                const std::string expected =
                    std::string(before, 'a') + piece.decoded + std::string(after, 'b');
                const std::string where = "piece " + UniValue{piece.literal}.to_json() + " after " +
                                          std::to_string(before) + " bytes, " + std::to_string(after) +
                                          " after it";
                // As the whole document (ending the buffer), as an element
                // beside an escaped one, and as a member name.
                const std::string documents[] = {
                    "\"" + body + "\"",
                    "[\"" + body + "\",\"\\t" + body + "\"]",
                    "{\"" + body + "\":\"" + body + "\"}",
                };
                for (const std::string& document : documents) {
                    const std::vector<char> buffer(document.begin(), document.end());
                    UniValue v;
                    const bool parsed = v.parse_json(std::string_view(buffer.data(), buffer.size()));
                    // Stops the whole test at the first wrong outcome. The branches below index
                    // into the tree and rely on it having been built.
                    ASSERT_EQ(parsed, piece.accepted) << where << " in " << document;
                    if (!parsed) continue;
                    if (v.is_string()) {
                        EXPECT_EQ(v.get_str(), expected) << where;
                    } else if (v.is_array()) {
                        ASSERT_EQ(v.size(), 2u);
                        EXPECT_EQ(v[0].get_str(), expected) << where;
                        // The leading \t makes this element need decoding even when the piece
                        // itself is plain.
                        EXPECT_EQ(v[1].get_str(), "\t" + expected) << where;
                    } else {
                        ASSERT_EQ(v.member_names(), std::vector<std::string>{expected}) << where;
                        EXPECT_EQ(v[expected].get_str(), expected) << where;
                    }
                }
                // Cut before its closing quotation mark, a literal is refused.
                const std::string cut = "\"" + body;
                const std::vector<char> cut_buffer(cut.begin(), cut.end());
                UniValue v;
                EXPECT_FALSE(v.parse_json(std::string_view(cut_buffer.data(), cut_buffer.size()))) << where;
            }
        }
    }
}

// The escape of a high surrogate must be followed at once by the escape of
// its low half; a pair is one character, U+10000 and up. Whatever stands
// between the halves refuses the document, as does a half alone: nothing
// is put ahead of a pair it would split.
TEST(ParseJson, SurrogateHalvesPairOnlyWhenAdjacent)
{
    struct Case
    {
        std::string literal; // between the quotation marks
        bool accepted;
        std::string decoded;
    };
    // A pair stands for 0x10000 + (high - 0xd800) * 0x400 + (low - 0xdc00). So d800 dc00 is the
    // lowest, U+10000; d83d de00 gives 0x10000 + 0xf400 + 0x200 = U+1F600; and dbff dfff is the
    // highest, U+10FFFF.
    const Case cases[] = {
        {"\\ud800\\udc00", true, "\xF0\x90\x80\x80"},
        {"\\uD83D\\uDE00", true, "\xF0\x9F\x98\x80"},
        {"\\udbff\\udfff", true, "\xF4\x8F\xBF\xBF"},
        {"x\\ud800\\udc00y", true, "x\xF0\x90\x80\x80y"},
        {"\\ud800a\\udc00", false, ""}, // a plain byte between
        {"\\ud800 \\udc00", false, ""},
        {"\\ud800\\n\\udc00", false, ""}, // a simple escape between
        {"\\ud800\\\"\\udc00", false, ""},
        {"\\ud800\\\\\\udc00", false, ""},
        {"\\ud800\\/\\udc00", false, ""},
        {"\\ud800\\t\\udc00", false, ""},
        {"\\ud800\\u0061\\udc00", false, ""},  // another \u escape between
        {"\\ud800\xC3\xA9\\udc00", false, ""}, // a raw UTF-8 character between
        {"\\ud800\xE2\x82\xAC\\udc00", false, ""},
        {"\\ud800", false, ""}, // a high half at the end
        {"a\\ud800", false, ""},
        {"\\ud800a", false, ""},
        {"\\ud800\\ud800\\udc00", false, ""}, // two high halves
        {"\\ud800\\ud800", false, ""},
        {"\\udc00", false, ""}, // a low half alone
        {"a\\udc00", false, ""},
        {"\\udc00\\ud800", false, ""},        // the halves the wrong way round
        {"\\ud800\\udc00\\udc00", false, ""}, // a pair, then a low half alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.literal));
        const std::string quoted = "\"" + c.literal + "\"";
        // Alone; after a literal that is read in place and one that is
        // decoded; as a member name and as a member value.
        enum class Place { ALONE, ELEMENT, NAME, MEMBER_VALUE };
        // The place tells the switch below where the text ends up. Both arrays share ELEMENT, as
        // the literal under test comes second in each.
        const std::pair<std::string, Place> documents[] = {
            {quoted, Place::ALONE},
            {"[\"plain\"," + quoted + "]", Place::ELEMENT},
            {"[\"\\t\"," + quoted + "]", Place::ELEMENT},
            {"{" + quoted + ":1}", Place::NAME},
            {"{\"k\":" + quoted + "}", Place::MEMBER_VALUE},
        };
        for (const auto& [document, place] : documents) {
            SCOPED_TRACE(document);
            const std::vector<char> buffer(document.begin(), document.end());
            // Holds an element, so that null after a refusal shows it was cleared.
            UniValue v{UniValue::JARR};
            v.append(UniValue{"held"});
            const bool parsed = v.parse_json(std::string_view(buffer.data(), buffer.size()));
            EXPECT_EQ(parsed, c.accepted);
            if (!parsed) {
                EXPECT_TRUE(v.is_null());
                continue;
            }
            // Reached when a document was accepted against the table. That is already reported
            // above, and there is no decoded text to compare with.
            if (!c.accepted) continue;
            switch (place) {
            case Place::ALONE:
                EXPECT_EQ(v.get_str(), c.decoded);
                break;
            case Place::ELEMENT:
                ASSERT_EQ(v.size(), 2u);
                EXPECT_EQ(v[size_t{1}].get_str(), c.decoded);
                break;
            case Place::NAME:
                EXPECT_EQ(v.member_names(), std::vector<std::string>{c.decoded});
                break;
            case Place::MEMBER_VALUE:
                EXPECT_EQ(v["k"].get_str(), c.decoded);
                break;
            }
        }
    }
}

// Numbers, and every kind of scalar, that end exactly where the input ends.
TEST(ParseJson, ScalarsAtTheEndOfTheInput)
{
    struct Case
    {
        std::string input;
        bool accepted;
        std::string compact;
    };
    // Where a number is the last thing in the buffer, the reader has to stop by length, as no
    // other character ends it. The rows "-", "1.", "1e" and "1e+" stop where a digit is still due,
    // while in "[1" the number is complete and the array is not.
    const Case cases[] = {
        {"7", true, "7"},
        {"-0", true, "-0"},
        {"123456789012345678901234567890", true, "123456789012345678901234567890"},
        {"-1.25", true, "-1.25"},
        {"6e7", true, "6e7"},
        {"6E-07", true, "6E-07"},
        {"[1,22,333]", true, "[1,22,333]"},
        {"{\"n\":-4.5e+1}", true, "{\"n\":-4.5e+1}"},
        {"true", true, "true"},
        {"[false,null]", true, "[false,null]"},
        {"-", false, ""},
        {"1.", false, ""},
        {"1e", false, ""},
        {"1e+", false, ""},
        {"[1", false, ""},
        {"[1.5", false, ""},
        {"{\"n\":2", false, ""},
        {"tru", false, ""},
        {"[nul", false, ""},
    };
    for (const Case& c : cases) {
        const std::vector<char> buffer(c.input.begin(), c.input.end());
        UniValue v;
        ASSERT_EQ(v.parse_json(std::string_view(buffer.data(), buffer.size())), c.accepted) << c.input;
        if (c.accepted) {
            EXPECT_EQ(v.to_json(), c.compact) << c.input;
        }
    }
}

TEST(ParseJson, ManyDecodedTextsKeepTheirOwnBytes)
{
    // Decoded names and values share one buffer that grows while the
    // document is read; each must still come out as its own text, beside
    // plain ones read straight from the input.
    std::string doc = "[";
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        if (i) doc += ',';
        doc += "{\"k\\u00e9" + n + "\":\"v\\n" + n + "\",\"plain" + n + "\":" + n + ",\"" + n + "\":[\"\\\"" +
               n + "\",\"" + n + "\xE2\x82\xAC\"]}";
    }
    doc += "]";
    UniValue v;
    ASSERT_TRUE(v.parse_json(doc));
    ASSERT_EQ(v.size(), 3000u);
    // Compares only once everything has been read, so texts decoded early are checked after the
    // buffer has grown for the later ones.
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        const UniValue& entry = v[static_cast<size_t>(i)];
        ASSERT_EQ(entry.member_names(), (std::vector<std::string>{"k\xC3\xA9" + n, "plain" + n, n})) << i;
        EXPECT_EQ(entry[size_t{0}].get_str(), "v\n" + n);
        EXPECT_EQ(entry[size_t{1}].text(), n);
        EXPECT_EQ(entry[n][size_t{0}].get_str(), "\"" + n);
        EXPECT_EQ(entry[n][size_t{1}].get_str(), n + "\xE2\x82\xAC");
    }
}

TEST(ParseJson, DocumentsOfEverySizeInTurnAndOnSeveralThreads)
{
    // The reader keeps working room between documents; each result must
    // still be exactly its own document, also after a failure midway.
    std::string big = "[";
    // Entry 5 is {"k":[5,"s5"]}, with a comma ahead of each entry but the first.
    for (int i = 0; i < 30000; ++i)
        big += (i ? ",{\"k\":[" : "{\"k\":[") + std::to_string(i) + ",\"s" + std::to_string(i) + "\"]}";
    big += "]";
    // Several threads run this at once: big is shared but only read, and each call has its own v.
    // A failed ASSERT returns from the lambda alone, so the joins at the end still run.
    const auto check = [&] {
        UniValue v;
        // From the second round on, the big document is read after a small one, so working room is
        // tried both growing and shrinking in need.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(v.parse_json(big));
            ASSERT_EQ(v.size(), 30000u);
            EXPECT_EQ(v[29999]["k"][1].get_str(), "s29999");
            // Breaks off with four containers open and a value still due, which leaves the reader
            // in the middle of a tree.
            EXPECT_FALSE(v.parse_json(R"([{"a":[1,2,{"b":)"));
            EXPECT_TRUE(v.is_null());
            ASSERT_TRUE(v.parse_json(R"({"x":[true,{"y":"z"}]})"));
            EXPECT_EQ(v.to_json(), R"({"x":[true,{"y":"z"}]})");
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(check);
    // Runs on the test's own thread while the other three may still be working.
    check();
    // Destroying a std::thread that is still joinable ends the program, and the threads use big,
    // which must outlive them.
    for (auto& t : threads)
        t.join();
}

} // namespace
