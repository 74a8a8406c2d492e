/*
 * Checks how JSON-RPC requests are parsed and logged, how request, reply and error objects are
 * built, how batch replies are put in order, and which RPC codes transaction and PSBT errors map
 * to. Inputs are mostly JSON text turned into values by Json, and results are mostly compared as
 * serialized text, so the order of members counts as much as their content. Parsing and reply
 * building run from tables, one row a test. The logging tests turn on the RPC category of the
 * global logger and expect one captured line for each parse call, in call order.
 */
#include <common/rpc/request.h>

#include <common/rpc/protocol.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bad text is reported as a failure that quotes it, and the value is returned regardless: gtest's
// fatal assertions can't be used in a function that returns something.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

// One request and the state it must leave behind. The id and the version are compared on failing
// rows too, while method and params are compared only after a successful parse, so failing rows
// leave those two empty.
struct ParseCase
{
    const char* request;
    //! Empty when parsing succeeds.
    std::string error;
    //! The id's JSON text after parsing; empty when no id is kept.
    std::string id;
    JsonRpcVersion version;
    std::string method;
    std::string params;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. A failing row is then shown by its request text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.request; }

class RequestParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(RequestParse, FieldsAndErrors)
{
    const ParseCase& c{GetParam()};
    // Parsed from a request the caller keeps (copying the params) and from
    // one it gives up (moving them): the same fields and errors.
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "copied");
        // Kept untouched as the reference for what source must look like after the parse.
        const UniValue original{Json(c.request)};
        UniValue source{original};
        JSONRPCRequest request;
        // An id left by an earlier parse must be replaced or cleared.
        request.id = UniValue{"stale"};
        try {
            if (moved) {
                request.parse(std::move(source));
            } else {
                // A const lvalue can't bind to an rvalue reference, so this pass can't end up in a
                // moving parse although source itself is not const.
                request.parse(std::as_const(source));
            }
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_TRUE(c.error.empty()) << "parsed, expected " << c.error;
            EXPECT_EQ(request.method_name, c.method);
            EXPECT_EQ(request.params.to_json(), c.params);
        } catch (const UniValue& error) {
            // A row that expects success but throws fails here, because the error object built
            // from its empty message differs from one with a real message.
            EXPECT_EQ(error.to_json(), BuildRPCErrorObject(RPC_INVALID_REQUEST, c.error).to_json());
        }
        // An absent id and a null id must stay distinct: a request without an id gives the empty
        // text here, while "id":null gives the text null.
        EXPECT_EQ(request.id ? request.id->to_json() : std::string{}, c.id);
        EXPECT_EQ(request.json_version, c.version);
        // Only the moving parse changes its source, and only the params
        // member, which it leaves null.
        UniValue expected_source{original};
        // A request that isn't an object has no params member to empty. The member must be null
        // even on rows whose params have the wrong type, such as "params":3, so a failing parse
        // gives up the params as well.
        if (moved && original.is_object()) {
            size_t index{0};
            if (expected_source.find_key_index("params", index)) {
                expected_source.set_member("params", UniValue{});
            }
        }
        EXPECT_EQ(source.to_json(), expected_source.to_json());
    }
}

const JsonRpcVersion L{JsonRpcVersion::LEGACY};
const JsonRpcVersion V2{JsonRpcVersion::V2_0};

// An absent, null or "1.0" jsonrpc member means a legacy request and "2.0" the newer form; "1.1"
// is refused, and the number 2 fails on its type. Absent or null params become an empty array.
// Failing object rows still expect the id they sent, and a 2.0 request without a usable method
// still expects V2, so both are settled before the method is looked at.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParse,
    ::testing::Values(
        ParseCase{R"({"method":"m","params":[1],"id":7})", "", "7", L, "m", "[1]"},
        ParseCase{R"({"jsonrpc":"2.0","method":"m","params":{"a":1},"id":"x"})", "", R"("x")", V2, "m",
                  R"({"a":1})"},
        ParseCase{R"({"jsonrpc":"1.0","method":"m","id":null})", "", "null", L, "m", "[]"},
        ParseCase{R"({"jsonrpc":null,"method":"m","params":null})", "", "", L, "m", "[]"},
        ParseCase{R"({"jsonrpc":"1.1","method":"m","id":1})", "JSON-RPC version not supported", "1", L, "",
                  ""},
        ParseCase{R"({"jsonrpc":2,"method":"m","id":1})", "jsonrpc field must be a string", "1", L, "", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":3})", "Missing method", "3", V2, "", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":null,"id":3})", "Missing method", "3", V2, "", ""},
        ParseCase{R"({"method":5,"id":3})", "Method must be a string", "3", L, "", ""},
        ParseCase{R"({"jsonrpc":"2.0","method":"m","params":"x","id":4})",
                  "Params must be an array or object", "4", V2, "", ""},
        ParseCase{R"({"method":"m","params":3})", "Params must be an array or object", "", L, "", ""},
        // Not an object: nothing is taken, not even the id.
        ParseCase{R"([{"method":"m","id":1}])", "Invalid Request object", R"("stale")", L, "", ""},
        ParseCase{R"("text")", "Invalid Request object", R"("stale")", L, "", ""}));

// The table above is registered as Requests/RequestParse and this test as plain RequestParse, so a
// gtest filter on RequestParse.* runs the logging tests but not the table.
TEST(RequestParse, LogsTheCallWhenRpcDebugIsOn)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::RPC);
    JSONRPCRequest request;
    request.auth_user = "alice";
    request.peer_addr = "127.0.0.1:5000";
    // A process-wide setting that other tests share. It is put back before the fatal size check
    // below, which could otherwise leave the test with the changed value in place.
    const bool log_ips{g_log_ips};
    for (const bool ips : {false, true}) {
        g_log_ips = ips;
        request.parse(Json(R"({"method":"get<info>","id":"a b\u0001"})"));
    }
    g_log_ips = false;
    // The same request object still holds the id of the previous call. The third line must end in
    // an empty id, which shows that the old one is not logged again.
    request.parse(Json(R"({"method":"m"})"));
    g_log_ips = log_ips;

    const std::vector<std::string> lines{capture.Lines()};
    // Fatal, because the checks below index the lines directly.
    ASSERT_EQ(lines.size(), 3u);
    // Unsafe characters of the method and the id are filtered out.
    EXPECT_NE(lines[0].find("ThreadRPCServer method=getinfo user=alice id=a b\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ThreadRPCServer method=getinfo user=alice peeraddr=127.0.0.1:5000 id=a b\n"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("ThreadRPCServer method=m user=alice id=\n"), std::string::npos) << lines[2];
}

// The method of a call is logged as written when the server knows it, and
// otherwise through QuoteWord: an unknown name may be a private key the
// caller pasted in its place, which is longer than any name shown. Without a
// test of known names every name is unknown.
TEST(RequestParse, LogsAnUnknownMethodByItsLengthOnly)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::RPC);
    JSONRPCRequest request;
    request.auth_user = "alice";
    // Knows exactly one name, of 17 characters. The calls below set it against the same name
    // without a test, a name one letter shorter and a short unknown name.
    const KnownMethodTest known{[](std::string_view name) { return name == "getblockchaininfo"; }};
    request.parse(Json(R"({"method":"getblockchaininfo","id":1})"), known);
    // Without a test this name counts as unknown, yet its 17 characters must still be shown whole.
    // The limit for unknown names therefore can't drop below 17 without failing here.
    request.parse(Json(R"({"method":"getblockchaininfo","id":2})"));
    request.parse(Json(R"({"method":"getblockchaininf","id":3})"), known);
    request.parse(Json(R"({"method":"getinfo2","id":4})"), known);
    std::vector<test::PastedKey> keys{test::PastedPrivateKeys()};
    for (const test::PastedKey& pasted : keys) {
        UniValue call{UniValue::JOBJ};
        // No id is added, so the expected line ends right after "id=".
        call.append_pair("method", pasted.text);
        request.parse(call, known);
    }
    const std::vector<std::string> lines{capture.Lines()};
    // Four fixed calls come first, so the line for key i is lines[4 + i].
    ASSERT_EQ(lines.size(), 4 + keys.size());
    EXPECT_NE(lines[0].find("ThreadRPCServer method=getblockchaininfo user=alice id=1\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ThreadRPCServer method=getblockchaininfo user=alice id=2\n"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("ThreadRPCServer method=getblockchaininf user=alice id=3\n"), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("ThreadRPCServer method=getinfo2 user=alice id=4\n"), std::string::npos)
        << lines[3];
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& line{lines[4 + i]};
        EXPECT_NE(
            line.find("ThreadRPCServer method=" + test::NamedByLength(keys[i].text) + " user=alice id=\n"),
            std::string::npos)
            << line;
        // Looks at the whole line, since key text must not turn up outside the method field
        // either. Empty text is the passing result.
        EXPECT_EQ(test::LeakedPiece(line, keys[i].key), "") << line;
    }
}

// The id is the caller's text as well (a client's -rpcid, say): it is logged
// through QuoteInput, a number's digits and a string's content alike.
TEST(RequestParse, LogsALongIdByItsLengthOnly)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::RPC);
    JSONRPCRequest request;
    request.auth_user = "alice";
    std::vector<std::pair<std::string, std::string>> ids{
        {R"("12345678")", "12345678"},
        {R"("123456789")", "<9 characters>"},
        {"12345678", "12345678"},
        {"123456789", "<9 characters>"},
        // Counted once the unsafe characters are filtered out.
        {R"("a b\u0001cdefg")", "a bcdefg"},
        {R"("a b\u0001cdefgh")", "<9 characters>"},
    };
    const std::vector<test::PastedKey> keys{test::PastedPrivateKeys()};
    // Serializing through UniValue adds the quotes and any escapes the pasted text needs to be a
    // valid JSON string. Appending keeps the keys at the end of the list, which the last loop
    // depends on.
    for (const test::PastedKey& pasted : keys)
        ids.emplace_back(UniValue{pasted.text}.to_json(), test::NamedByLength(pasted.text));
    for (const auto& [id, shown] : ids)
        request.parse(Json(R"({"method":"getinfo","id":)" + id + "}"));

    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(lines[i].find("ThreadRPCServer method=getinfo user=alice id=" + ids[i].second + "\n"),
                  std::string::npos)
            << lines[i];
    }
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(test::LeakedPiece(lines[ids.size() - keys.size() + i], keys[i].key), "") << keys[i].name;
}

// Inputs of one reply and its exact text. Some rows pass both a result and an error, to show that
// the result is dropped.
struct ReplyCase
{
    const char* name;
    UniValue result;
    UniValue error;
    // nullopt leaves the id member out of the reply, whereas a null value writes "id":null.
    std::optional<UniValue> id;
    JsonRpcVersion version;
    std::string expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyShape : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(ReplyShape, MembersInOrder)
{
    const ReplyCase& c{GetParam()};
    EXPECT_EQ(BuildRPCReplyObject(c.result, c.error, c.id, c.version).to_json(), c.expected);
}

const UniValue ERROR_OBJECT{BuildRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found")};

// A legacy reply carries both result and error, one of them null at least. A 2.0 reply starts with
// jsonrpc and carries just one of the two: a null error means success, so even a null result is
// written out, and a non-null error replaces the result.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyShape,
    ::testing::Values(
        ReplyCase{"legacy_success", UniValue{5}, UniValue{}, UniValue{1}, L,
                  R"({"result":5,"error":null,"id":1})"},
        ReplyCase{"legacy_error_drops_result", UniValue{5}, ERROR_OBJECT, UniValue{"a"}, L,
                  R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"a"})"},
        ReplyCase{"legacy_null_id", UniValue{}, UniValue{}, UniValue{}, L,
                  R"({"result":null,"error":null,"id":null})"},
        ReplyCase{"legacy_notification", UniValue{true}, UniValue{}, std::nullopt, L,
                  R"({"result":true,"error":null})"},
        ReplyCase{"v2_success", UniValue{"r"}, UniValue{}, UniValue{2}, V2,
                  R"({"jsonrpc":"2.0","result":"r","id":2})"},
        ReplyCase{"v2_null_result", UniValue{}, UniValue{}, UniValue{}, V2,
                  R"({"jsonrpc":"2.0","result":null,"id":null})"},
        ReplyCase{"v2_error", UniValue{"r"}, ERROR_OBJECT, UniValue{2}, V2,
                  R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2})"},
        ReplyCase{"v2_notification", UniValue{1}, UniValue{}, std::nullopt, V2,
                  R"({"jsonrpc":"2.0","result":1})"}));

// A request ends with jsonrpc, unlike a 2.0 reply, which starts with it.
TEST(RequestObject, MembersInOrder)
{
    EXPECT_EQ(BuildRPCRequestObject("getblock", Json(R"(["h",2])"), UniValue{1}).to_json(),
              R"({"method":"getblock","params":["h",2],"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(BuildRPCErrorObject(-8, "bad").to_json(), R"({"code":-8,"message":"bad"})");
}

// Joins the sorted replies with semicolons, so one comparison covers their order, their content
// and any null left in an unfilled place.
std::string SortedText(const std::string& replies)
{
    std::string text;
    for (const UniValue& reply : SortBatchReplies(Json(replies)))
        text += reply.to_json() + ";";
    return text;
}

TEST(SortBatchReplies, PlacesRepliesByTheirId)
{
    EXPECT_EQ(SortedText(R"([{"id":1,"r":"b"},{"id":0,"r":"a"}])"), R"({"id":0,"r":"a"};{"id":1,"r":"b"};)");
    // Both replies claim place 1: the later one wins and place 0 stays null. Duplicates are not an
    // error.
    EXPECT_EQ(SortedText(R"([{"id":1,"r":"x"},{"id":1,"r":"y"}])"), R"(null;{"id":1,"r":"y"};)");
    EXPECT_EQ(SortedText("[]"), "");
}

TEST(SortBatchReplies, Failures)
{
    // A batch of n replies accepts ids 0 to n-1, so id 2 fails in a batch of two, and -1 gets the
    // same message. 4294967296 is 2 to the power 32 and must be refused, not wrapped to 0, which
    // would be a valid place. A missing id reads as null and fails on its type.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"id":0})", "Batch must be an array"},
        {R"([{"id":0},3])", "Batch member must be an object"},
        {R"([{"id":0},{"id":2}])", "Batch member id is larger than batch size"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
        {R"([{"id":0.5}])", "JSON integer out of range"},
        {R"([{"id":"0"}])", "JSON value of type string is not of expected type number"},
        {R"([{"r":1}])", "JSON value of type null is not of expected type number"},
    };
    for (const auto& [replies, message] : cases) {
        try {
            SortBatchReplies(Json(replies));
            ADD_FAILURE() << replies;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message) << replies;
        }
    }
}

TEST(ErrorCodes, BroadcastAndPsbtFailures)
{
    using node::TransactionError;
    // Three kinds have codes of their own: -27, -26 and -37. The rest expect -25, including
    // NoError and the bare number 9 cast to the enum.
    const std::vector<std::pair<TransactionError, int>> tx{
        {TransactionError::NoError, -25},
        {TransactionError::InputsMissingOrSpent, -25},
        {TransactionError::AlreadyInUtxoSet, -27},
        {TransactionError::MempoolRejected, -26},
        {TransactionError::MempoolInternalError, -25},
        {TransactionError::MaxFeeExceeded, -25},
        {TransactionError::MaxBurnExceeded, -25},
        {TransactionError::InvalidPackage, -25},
        {TransactionError::PrivateBroadcastQueueFull, -37},
        {static_cast<TransactionError>(9), -25},
    };
    for (const auto& [kind, code] : tx)
        EXPECT_EQ(TransactionErrorToRPCCode(kind), code) << static_cast<int>(kind);
    // Indexed by the numeric value of the PSBT error, so reordering that enum breaks the test.
    // Value 1 expects -22, value 4 expects -8 and the others -25.
    const std::vector<int> psbt{-25, -22, -25, -25, -8, -25, -25};
    for (size_t kind = 0; kind < psbt.size(); ++kind) {
        EXPECT_EQ(PSBTErrorToRPCCode(static_cast<common::PSBTError>(kind)), psbt[kind]) << kind;
    }
}

} // namespace
