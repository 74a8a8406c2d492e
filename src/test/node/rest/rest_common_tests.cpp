/*
 * Checks the helpers a REST handler leans on: splitting a path into parameter and format, reading
 * a header count, and fetching node components out of a std::any. The parsing cases sit in tables,
 * and a failure prints the input that caused it. The accessor cases each use a new HTTPRequest and
 * check the returned pointer together with Replied(), because a null result means the reply has
 * already been sent.
 */
#include <node/rest/rest_common.h>

#include <node/http/request.h>
#include <node/interfaces/node_context.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(RestFormatTest, SplitsTheExtensionAfterTheLastDotBeforeTheLastQuestionMark)
{
    struct Case
    {
        std::string rest_part;
        RestFormat format;
        std::string param;
    };
    // The query is cut at the last question mark, then the extension at the last dot.
    // "abc.json?x=1?y=2" loses only "?y=2", which leaves the unknown extension "json?x=1", so the
    // whole rest stays in param.
    const Case cases[]{
        {"abc.bin", RestFormat::Binary, "abc"},
        {"abc.hex", RestFormat::Hex, "abc"},
        {"abc.json", RestFormat::Json, "abc"},
        {"abc.json?x=1", RestFormat::Json, "abc"},
        {"abc.json?x=1?y=2", RestFormat::Undefined, "abc.json?x=1"},
        {"abc.xml", RestFormat::Undefined, "abc.xml"},
        {"abc.JSON", RestFormat::Undefined, "abc.JSON"},
        {"abc", RestFormat::Undefined, "abc"},
        {"abc.", RestFormat::Undefined, "abc"},
        {"a.b.hex", RestFormat::Hex, "a.b"},
        {".json", RestFormat::Json, ""},
        {"", RestFormat::Undefined, ""},
        {"?x=1.json", RestFormat::Undefined, ""},
        {"a/b.bin?count=3", RestFormat::Binary, "a/b"},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that a parser which leaves param untouched fails the rows expecting
        // "".
        std::string param{"left over"};
        EXPECT_EQ(ParseRestFormat(param, c.rest_part), c.format) << c.rest_part;
        EXPECT_EQ(param, c.param) << c.rest_part;
    }
}

TEST(RestFormatTest, ListsTheFormatsInTableOrder) { EXPECT_EQ(ListRestFormats(), ".bin, .hex, .json"); }

TEST(RestHeaderCountTest, AcceptsWholeDecimalTextsFromOneTo2000)
{
    // Leading zeros pass, but signs and blanks do not. The last row is 2^64, one more than
    // uint64_t holds.
    const std::pair<std::string, std::optional<uint64_t>> cases[]{
        {"1", 1},
        {"2000", 2000},
        {"007", 7},
        {"5", 5},
        {"0", std::nullopt},
        {"2001", std::nullopt},
        {"-1", std::nullopt},
        {"+3", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseRestHeaderCount(text), expected) << text;
    }
}

TEST(RestAccessorsTest, MissingComponentsAnswerTheRequest)
{
    {
        HTTPRequest req;
        EXPECT_EQ(GetNodeContext(std::any{}, &req), nullptr);
        EXPECT_TRUE(req.Replied());
    }
    {
        // The any holds a value of another type.
        HTTPRequest req;
        EXPECT_EQ(GetNodeContext(std::any{42}, &req), nullptr);
        EXPECT_TRUE(req.Replied());
    }
    {
        HTTPRequest req;
        EXPECT_EQ(GetNodeContext(std::any{static_cast<node::NodeContext*>(nullptr)}, &req), nullptr);
        EXPECT_TRUE(req.Replied());
    }
    // A default context has neither a chainman nor a mempool, so GetNodeContext succeeds while the
    // two other accessors answer the request.
    node::NodeContext node;
    const std::any context{&node};
    {
        HTTPRequest req;
        EXPECT_EQ(GetNodeContext(context, &req), &node);
        EXPECT_FALSE(req.Replied());
    }
    {
        HTTPRequest req;
        EXPECT_EQ(GetChainman(context, &req), nullptr);
        EXPECT_TRUE(req.Replied());
    }
    {
        HTTPRequest req;
        EXPECT_EQ(GetNodeMempool(context, &req), nullptr);
        EXPECT_TRUE(req.Replied());
    }
}

} // namespace
