/*
 * Checks how TransformNamedParameters turns an object of named parameters into the positional
 * array a command reads. Transform parses the JSON text, runs the conversion over a table of names
 * and returns either the new params or the error as one string, so that a case is just a pair of
 * texts. The cases cover gaps, the special "args" member, aliases, repeated and unknown names,
 * long names in error messages, and members gathered into an options object.
 */
#include <node/rpc/named_params.h>

#include <node/rpc/util.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct TransformCase
{
    const char* params;
    //! The resulting params, or "error: <message>" (all errors have code -8).
    std::string expected;
};

// GoogleTest finds this overload by argument lookup and prints the params text for a case instead
// of its raw bytes.
void PrintTo(const TransformCase& c, std::ostream* os) { *os << c.params; }

// The method name and user are set only to check that they survive the conversion. The error code
// is checked here too, which is why the expected texts carry just the message.
std::string Transform(const RPCArgNames& names, const std::string& params)
{
    JSONRPCRequest request;
    EXPECT_TRUE(request.params.parse_json(params)) << params;
    request.method_name = "m";
    request.auth_user = "user";
    try {
        const JSONRPCRequest out{TransformNamedParameters(request, names)};
        EXPECT_EQ(out.method_name, "m");
        EXPECT_EQ(out.auth_user, "user");
        return out.params.to_json();
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].text(), "-8");
        return "error: " + error["message"].get_str();
    }
}

const RPCArgNames ABC{{"a", false}, {"b", false}, {"c", false}};

class ThreePositional : public ::testing::TestWithParam<TransformCase>
{
};

TEST_P(ThreePositional, Transform) { EXPECT_EQ(Transform(ABC, GetParam().params), GetParam().expected); }

// A value lands at its name's index in ABC, skipped positions before it become null, and nothing
// is padded after the last one: c alone gives [null,null,3], a alone gives [1]. "args" fills
// positions from the left, so [1,2] already covers b and a named b is then an error, while c still
// fits. The last two cases fix the order of errors: the first unknown name as written is reported,
// and a repeated name is reported ahead of an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreePositional,
    ::testing::Values(
        TransformCase{R"({"c":3})", "[null,null,3]"}, TransformCase{R"({"a":1})", "[1]"},
        TransformCase{R"({"b":2})", "[null,2]"}, TransformCase{"{}", "[]"},
        TransformCase{R"({"c":3,"a":1})", "[1,null,3]"}, TransformCase{R"({"args":[1,2],"c":3})", "[1,2,3]"},
        TransformCase{R"({"args":[1],"b":2})", "[1,2]"}, TransformCase{R"({"args":[1,2,3]})", "[1,2,3]"},
        TransformCase{R"({"args":[],"b":2})", "[null,2]"},
        TransformCase{R"({"args":[1,2,3],"c":4})",
                      "error: Parameter c specified twice both as positional and named argument"},
        TransformCase{R"({"args":[1,2],"b":4})",
                      "error: Parameter b specified twice both as positional and named argument"},
        TransformCase{R"({"args":"text"})", "[]"},
        TransformCase{R"({"d":4})", "error: Unknown named parameter d"},
        TransformCase{R"({"a":1,"e":5,"d":4})", "error: Unknown named parameter e"},
        TransformCase{R"({"d":4,"a":1,"a":2})", "error: Parameter a specified multiple times"}));

TEST(TransformNamedParameters, Aliases)
{
    const RPCArgNames names{{"hash", false}, {"verbosity|verbose", false}};
    EXPECT_EQ(Transform(names, R"({"verbose":true})"), "[null,true]");
    // Both aliases belong to one position. The one listed first, verbosity, is taken, which leaves
    // verbose over as an unknown name.
    EXPECT_EQ(Transform(names, R"({"verbose":1,"verbosity":2})"), "error: Unknown named parameter verbose");
    EXPECT_EQ(Transform(names, R"({"args":["h",1],"verbose":2})"),
              "error: Parameter verbosity|verbose specified twice both as positional and named argument");
}

// A private key of each form, as is and after a stray character, given as a
// parameter's name, once or twice: the error names it by its length and
// holds no piece of it. A name of up to eight characters reads as written.
TEST(TransformNamedParameters, APrivateKeyAsANameIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        // Serializing the text as a JSON string adds the quotes and any escapes, so it can be
        // pasted in as a member name.
        const std::string key{UniValue{pasted.text}.to_json()};
        const std::string named{test::NamedByLength(pasted.text)};
        const std::string unknown{Transform(ABC, "{\"a\":1," + key + ":2}")};
        const std::string twice{Transform(ABC, "{" + key + ":1," + key + ":2}")};
        EXPECT_EQ(unknown, "error: Unknown named parameter " + named);
        EXPECT_EQ(twice, "error: Parameter " + named + " specified multiple times");
        EXPECT_EQ(test::LeakedPiece(unknown, pasted.key), "");
        EXPECT_EQ(test::LeakedPiece(twice, pasted.key), "");
    }
    EXPECT_EQ(Transform(ABC, R"({"abcdefgh":1})"), "error: Unknown named parameter abcdefgh");
    EXPECT_EQ(Transform(ABC, R"({"abcdefghi":1})"), "error: Unknown named parameter abcdefghi");
    EXPECT_EQ(Transform(ABC, R"({"abcdefghi":1,"abcdefghi":2})"),
              "error: Parameter abcdefghi specified multiple times");
    // The alphabet plus seven letters makes 33 characters. A name this long is replaced by its
    // length, while those of 8 and 9 above are repeated in full.
    EXPECT_EQ(Transform(ABC, R"({"abcdefghijklmnopqrstuvwxyzabcdefg":1})"),
              "error: Unknown named parameter <33 characters>");
}

TEST(TransformNamedParameters, OptionsMembers)
{
    // The table that a declaration with x and an options object {p, q} lists.
    const RPCMethod method{"m",
                           "d",
                           {RPCArg{"x", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, ""},
                            RPCArg{"options",
                                   RPCArg::Type::OBJ_NAMED_PARAMS,
                                   RPCArg::Presence::OMITTABLE,
                                   "",
                                   {RPCArg{"p", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, ""},
                                    RPCArg{"q", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, ""}}}},
                           RPCResults{},
                           RPCExamples{""}};
    // The table comes from the declaration itself, so this also covers how ListArgNames lists the
    // members of an options object.
    const RPCArgNames names{method.ListArgNames()};
    EXPECT_EQ(Transform(names, R"({"q":5})"), R"([null,{"q":5}])");
    // Members are collected in the declared order, p before q, whatever order the caller wrote
    // them in.
    EXPECT_EQ(Transform(names, R"({"q":3,"x":1,"p":2})"), R"([1,{"p":2,"q":3}])");
    // Giving the object and one of its members side by side is refused even though the object does
    // not hold q itself.
    EXPECT_EQ(Transform(names, R"({"options":{"p":1},"q":5})"),
              "error: Parameter options conflicts with parameter q");
    EXPECT_EQ(Transform(names, R"({"options":{"p":1}})"), R"([null,{"p":1}])");
    EXPECT_EQ(Transform(names, R"({"args":[1],"p":2})"), R"([1,{"p":2}])");
}

} // namespace
