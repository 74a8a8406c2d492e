/*
 * Compares generated RPC help with literal expected texts, so that a changed space, comma or line
 * break fails a test. The HelpText tests build an RPCMethod and take its ToString whole, cut to
 * the first line by Synopsis, or cut to the argument list by ArgumentsBlock; the ResultHelp tests
 * turn results into text directly. Broken declarations are expected to fail when the text is
 * written. One test switches the global -rpcdoccheck option and sets it back.
 */
#include <node/rpc/util.h>

#include <common/options/args.h>
#include <test/fixtures/check_failure.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Presence::OMITTABLE};

// The description's leading spaces and final line break are both dropped from the help. The
// description of conf_target breaks its line, so its second half must be moved under the right
// column. The hidden dummy appears nowhere in the text. The silently elided "extra" draws no row,
// which leaves "rows" as the last visible member, closing without a comma.
RPCMethod SendThings()
{
    return RPCMethod{
        "sendthings",
        "  Send things.\nSecond line.\n",
        {
            RPCArg{"address", Type::STR, REQUIRED, "The address"},
            RPCArg{"amounts",
                   Type::OBJ_USER_KEYS,
                   REQUIRED,
                   "Amounts per address",
                   {RPCArg{"address", Type::AMOUNT, REQUIRED, "The amount"}}},
            RPCArg{"conf_target", Type::NUM, RPCArg::Default{6}, "Confirmation target\n   in blocks"},
            RPCArg{"options",
                   Type::OBJ_NAMED_PARAMS,
                   OMITTABLE,
                   "",
                   {
                       RPCArg{"fee_rate", Type::AMOUNT, RPCArg::DefaultText{"not set"}, "Fee rate"},
                       RPCArg{"inputs",
                              Type::ARR,
                              OMITTABLE,
                              "Inputs",
                              {RPCArg{"",
                                      Type::OBJ,
                                      REQUIRED,
                                      "",
                                      {RPCArg{"txid", Type::STR_HEX, REQUIRED, "The txid"},
                                       RPCArg{"vout", Type::NUM, REQUIRED, "The output"}}}}},
                   }},
            RPCArg{"verbose", Type::BOOL, RPCArg::Default{false}, "More output"},
            RPCArg{"dummy", Type::STR, OMITTABLE, "", RPCArgOptions{.hidden = true}},
        },
        RPCResults{
            RPCResult{"if verbose is not set or set to false", RType::STR_HEX, "", "The transaction id"},
            RPCResult{
                "if verbose is set to true",
                RType::OBJ,
                "",
                "",
                {
                    RPCResult{RType::STR_HEX, "txid", "The transaction id"},
                    RPCResult{RType::AMOUNT, "fee", /*optional=*/true, "The fee"},
                    RPCResult{RType::ARR, "warnings", "", {RPCResult{RType::STR, "", "A warning"}}},
                    RPCResult{RType::OBJ, "empty", "Nothing yet"},
                    RPCResult{
                        RType::ARR_TUPLE,
                        "pair",
                        "",
                        {RPCResult{RType::NUM_TIMESTAMP, "", "Start"}, RPCResult{RType::BOOL, "", "Flag"}}},
                    RPCResult{RType::OBJ_DYNAMIC, "labels", "", {RPCResult{RType::NUM, "label", "Count"}}},
                    RPCResult{RType::JSON_NULL, "nothing", "Always null"},
                    RPCResult{
                        RType::ARR,
                        "rows",
                        "",
                        {RPCResult{
                            RType::OBJ, "", "", {}, RPCResultOptions{.elision = "One object per row"}}}},
                    RPCResult{RType::ANY, "extra", "", {}, RPCResultOptions{.elision = SilentElision{}}},
                }},
        },
        RPCExamples{HelpExampleCommandLine("sendthings", "\"addr\" '{\"addr\":0.1}'") +
                    HelpExampleJsonRpc("sendthings", "\"addr\", {\"addr\":0.1}")},
    };
}

TEST(HelpText, WholeDeclaration)
{
    // Each block sizes its left column on its own, as its widest text plus four spaces. Under
    // Arguments that is the "address": amount, row with 7 + 18 = 25 characters, so descriptions
    // start at 29; under Named Arguments it is the "txid" row with 9 + 14 = 23, so they start at
    // 27. The members of options move to Named Arguments, unnumbered. An array ends with an
    // ellipsis, the fixed pair does not.
    EXPECT_EQ(
        SendThings().ToString(),
        R"(sendthings "address" {"address":amount,...} ( conf_target {"fee_rate":amount,"inputs":[{"txid":"hex","vout":n},...],...} verbose )

Send things.
Second line.

Arguments:
1. address                   (string, required) The address
2. amounts                   (json object, required) Amounts per address
     {
       "address": amount,    (numeric or string, required) The amount
       ...
     }
3. conf_target               (numeric, optional, default=6) Confirmation target
                             in blocks
4. options                   (json object, optional) Options object that can be used to pass named arguments, listed below.
5. verbose                   (boolean, optional, default=false) More output

Named Arguments:
fee_rate                   (numeric or string, optional, default=not set) Fee rate
inputs                     (json array, optional) Inputs
     [
       {                   (json object, required)
         "txid": "hex",    (string, required) The txid
         "vout": n,        (numeric, required) The output
       },
       ...
     ]

Result (if verbose is not set or set to false):
"hex"    (string) The transaction id

Result (if verbose is set to true):
{                    (json object)
  "txid" : "hex",    (string) The transaction id
  "fee" : n,         (numeric, optional) The fee
  "warnings" : [     (json array)
    "str",           (string) A warning
    ...
  ],
  "empty" : {},      (empty JSON object) Nothing yet
  "pair" : [         (json array)
    xxx,             (numeric) Start
    true|false       (boolean) Flag
  ],
  "labels" : {       (json object)
    "label" : n,     (numeric) Count
    ...
  },
  null,              (json null) Always null
  "rows" : [         (json array)
    ...              One object per row
  ]
}

Examples:
> zarnock-cli sendthings "addr" '{"addr":0.1}'
> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": "sendthings", "params": ["addr", {"addr":0.1}]}' -H 'content-type: application/json' http://127.0.0.1:8332/
)");
}

TEST(HelpText, HelpCommandWorkedExample)
{
    const RPCMethod help{
        "help",
        "\nList all commands, or get help for a specified command.\n"
        "",
        {RPCArg{"command", Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"}},
        RPCResult{RType::STR, "", "The help text"},
        RPCExamples{""}};
    // The description starts with a line break, which the check refuses.
    EXPECT_EQ(NonFatalCheckLine([&] { help.ToString(); }),
              "Internal bug detected: !m_description.starts_with('\\n')");

    // The same declaration without the leading break. The default text is shown without quotes, a
    // result without a condition is titled plain "Result:", and empty examples leave out the
    // Examples block.
    const RPCMethod fixed{
        "help",
        "List all commands, or get help for a specified command.\n",
        {RPCArg{"command", Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"}},
        RPCResult{RType::STR, "", "The help text"},
        RPCExamples{""}};
    EXPECT_EQ(fixed.ToString(),
              "help ( \"command\" )\n"
              "\n"
              "List all commands, or get help for a specified command.\n"
              "\n"
              "Arguments:\n"
              "1. command    (string, optional, default=all commands) The command to get help on\n"
              "\n"
              "Result:\n"
              "\"str\"    (string) The help text\n");
}

// With no results and empty examples, the argument list is the last thing in the help text, which
// ArgumentsBlock relies on when it reads to the end.
RPCMethod Bare(std::vector<RPCArg> args, std::string description = "d")
{
    return RPCMethod{"m", std::move(description), std::move(args), RPCResults{}, RPCExamples{""}};
}

RPCArg Scalar(std::string name, Type type, RPCArg::Fallback fallback, RPCArgOptions opts = {})
{
    return RPCArg{std::move(name), type, std::move(fallback), "", std::move(opts)};
}

//! The synopsis line of a help text.
std::string Synopsis(const RPCMethod& method)
{
    const std::string text{method.ToString()};
    return text.substr(0, text.find('\n'));
}

TEST(HelpText, SynopsisGroups)
{
    const auto num{
        [](std::string n, RPCArg::Fallback f) { return Scalar(std::move(n), Type::NUM, std::move(f)); }};
    EXPECT_EQ(Synopsis(Bare({})), "m");
    // Neighbouring optional arguments share one pair of parentheses, and a required one ends the
    // group: a and b open a group, c closes it, d opens a second. Being omittable, having a
    // default value and having a default text all count as optional.
    EXPECT_EQ(Synopsis(Bare({num("a", OMITTABLE), num("b", RPCArg::Default{1}), num("c", REQUIRED),
                             num("d", RPCArg::DefaultText{"x"})})),
              "m ( a b ) c ( d )");
    EXPECT_EQ(Synopsis(Bare({num("a", OMITTABLE), num("b", OMITTABLE)})), "m ( a b )");
    EXPECT_EQ(Synopsis(Bare({num("a", REQUIRED), num("b", REQUIRED)})), "m a b");
    // Everything from the first hidden argument on is left out.
    EXPECT_EQ(
        Bare({num("a", REQUIRED), Scalar("h", Type::NUM, OMITTABLE, {.hidden = true}), num("c", REQUIRED)})
            .ToString(),
        "m a\n\nd\n\nArguments:\n1. a    (numeric, required)\n");
    // Aliases show the primary name; a one-line text replaces the argument.
    EXPECT_EQ(Synopsis(Bare({Scalar("verbosity|verbose", Type::NUM, REQUIRED),
                             Scalar("s|t", Type::STR_HEX, REQUIRED),
                             Scalar("o", Type::BOOL, OMITTABLE, {.oneline_description = "\"flag\""})})),
              "m verbosity \"s\" ( \"flag\" )");
    // Inner arguments are joined by commas without spaces; arrays and user-key objects then add
    // ",...", which gives {,...} for keys that hold nothing. The empty vectors name their type
    // because a bare {} could also stand for the options.
    EXPECT_EQ(Synopsis(Bare({RPCArg{"list",
                                    Type::ARR,
                                    REQUIRED,
                                    "",
                                    {Scalar("a", Type::STR, REQUIRED), Scalar("b", Type::RANGE, REQUIRED)}},
                             RPCArg{"obj", Type::OBJ, REQUIRED, "", std::vector<RPCArg>{}},
                             RPCArg{"keys", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}}})),
              "m [\"a\",b,...] {} {,...}");
}

// White space alone is trimmed to an empty description, which still gets its line. The text may
// contain a line break but not start with one, so the leading space matters here.
TEST(HelpText, DescriptionAndArgumentColumns) { EXPECT_EQ(Bare({}, " \t\n ").ToString(), "m\n\n\n"); }

// Returns what follows the title line, or an empty string when no argument is shown and the title
// is absent. Without the test for npos, adding the title's 12 characters would wrap round to 11
// and cut the text at a wrong place.
std::string ArgumentsBlock(std::vector<RPCArg> args)
{
    const std::string text{Bare(std::move(args)).ToString()};
    const std::string title{"\nArguments:\n"};
    const size_t start{text.find(title)};
    return start == std::string::npos ? std::string{} : text.substr(start + title.size());
}

TEST(HelpText, OmissionTexts)
{
    // A default value is shown as JSON, so the string is quoted, a null reads null and an empty
    // array []; a default text goes in as written. The omittable c is marked optional, but the
    // array element x is not. The ellipsis row, 7 + 3 = 10 characters, is the widest, so
    // descriptions start at 14.
    EXPECT_EQ(ArgumentsBlock({Scalar("a", Type::STR, RPCArg::Default{"abc"}),
                              Scalar("b", Type::STR, RPCArg::DefaultText{"abc"}),
                              Scalar("c", Type::AMOUNT, OMITTABLE),
                              Scalar("d", Type::RANGE, RPCArg::Default{UniValue{}}),
                              RPCArg{"e",
                                     Type::ARR,
                                     RPCArg::Default{UniValue{UniValue::JARR}},
                                     "",
                                     {Scalar("x", Type::NUM, OMITTABLE)}}}),
              "1. a          (string, optional, default=\"abc\")\n"
              "2. b          (string, optional, default=abc)\n"
              "3. c          (numeric or string, optional)\n"
              "4. d          (numeric or array, optional, default=null)\n"
              "5. e          (json array, optional, default=[])\n"
              "     [\n"
              "       x,     (numeric)\n"
              "       ...\n"
              "     ]\n");
}

TEST(HelpText, NestedMembersAndTypeText)
{
    // For member c the first type text replaces the value on the left and the second the type in
    // the parentheses. For the array element e only the second is used, and its row shows its
    // name. As an object member the omittable b is marked optional; as an element e is not.
    EXPECT_EQ(ArgumentsBlock({RPCArg{
                  "o",
                  Type::OBJ,
                  REQUIRED,
                  "",
                  {Scalar("a", Type::NUM, REQUIRED), Scalar("b", Type::STR, OMITTABLE),
                   Scalar("c", Type::NUM, REQUIRED, {.type_text = {"\"hex\" or n", "text or number"}}),
                   RPCArg{"d",
                          Type::ARR,
                          OMITTABLE,
                          "List",
                          {Scalar("e", Type::BOOL, OMITTABLE, {.type_text = {"ignored", "flag"}})}}}}}),
              "1. o                       (json object, required)\n"
              "     {\n"
              "       \"a\": n,             (numeric, required)\n"
              "       \"b\": \"str\",         (string, optional)\n"
              "       \"c\": \"hex\" or n,    (text or number, required)\n"
              "       \"d\": [              (json array, optional) List\n"
              "         e,                (flag)\n"
              "         ...\n"
              "       ],\n"
              "     }\n");
    // A one-element type text is a broken declaration.
    EXPECT_THROW(Bare({Scalar("a", Type::NUM, REQUIRED, {.type_text = {"x"}})}).ToString(),
                 std::out_of_range);
}

TEST(HelpText, TenthArgumentWidensTheColumn)
{
    // "10. j" is one character longer than "1. a", so with the gap of four the descriptions start
    // at 9: five spaces after "1. a", four after "10. j".
    std::vector<RPCArg> args;
    for (int i = 0; i < 10; ++i)
        args.push_back(Scalar(std::string(1, static_cast<char>('a' + i)), Type::NUM, REQUIRED));
    const std::string block{ArgumentsBlock(args)};
    EXPECT_EQ(block.substr(0, block.find('\n')), "1. a     (numeric, required)");
    EXPECT_EQ(block.substr(block.rfind("10.")), "10. j    (numeric, required)\n");
}

TEST(HelpText, RightColumnLineBreaks)
{
    // Spaces after a break are dropped; an empty line carries the pad and
    // puts the next line at column 0.
    EXPECT_EQ(ArgumentsBlock({RPCArg{"abcdefg", Type::NUM, REQUIRED, "x\n   y"}}),
              "1. abcdefg    (numeric, required) x\n              y\n");
    // The right column starts at 14, the 10 characters of "1. abcdefg" plus 4. The second break
    // follows those 14 spaces directly, and no pad comes after it.
    EXPECT_EQ(ArgumentsBlock({RPCArg{"abcdefg", Type::NUM, REQUIRED, "x\n\ny"}}),
              "1. abcdefg    (numeric, required) x\n              \ny\n");
}

TEST(HelpText, QuotedOnelineOfNonStringUnderDocCheck)
{
    // The quoted text is judged when the help is written, not on construction, so one object
    // serves for both the failing call and the accepted one at the end.
    const RPCMethod method{Bare({Scalar("n", Type::NUM, REQUIRED, {.oneline_description = "\"n\""})})};
    gArgs.ForceSetOption("-rpcdoccheck", "1");
    ReloadRPCDocCheck();
    std::string error;
    try {
        method.ToString();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Stands after the catch, so it runs whether ToString threw the runtime error or returned. The
    // option is global and would otherwise stay on for later tests in this process.
    gArgs.ForceSetOption("-rpcdoccheck", "0");
    ReloadRPCDocCheck();
    // Keeps the first two lines of the message: the inner search finds the first break, the outer
    // one the next. Had nothing been thrown, error would be empty and the comparison would fail.
    EXPECT_EQ(error.substr(0, error.find('\n', error.find('\n') + 1)),
              "Internal bug detected: non-string RPC arg \"n\" quotes oneline_description:\n\"n\"");
    EXPECT_EQ(Synopsis(method), "m \"n\"");
}

std::string ResultText(RPCResults results) { return results.ToHelpText(); }

TEST(ResultHelp, WorkedExampleAndTitles)
{
    // The last member loses its comma, yet the width is measured with it: the "b" row is 2 + 12 =
    // 14 characters, so descriptions start at 18 and five spaces follow the shortened text.
    EXPECT_EQ(ResultText(RPCResult{
                  RType::OBJ,
                  "",
                  "",
                  {RPCResult{RType::NUM, "a", "A"}, RPCResult{RType::STR, "b", /*optional=*/true, ""}}}),
              "\nResult:\n"
              "{                 (json object)\n"
              "  \"a\" : n,        (numeric) A\n"
              "  \"b\" : \"str\"     (string, optional)\n"
              "}\n");
    EXPECT_EQ(ResultText(RPCResult{RType::STR, "", ""}), "\nResult:\n\"str\"    (string)\n");
    // An alternative that draws nothing has no title.
    EXPECT_EQ(
        ResultText({RPCResult{"c1", RType::ANY, "", "", {}, RPCResultOptions{.elision = SilentElision{}}},
                    RPCResult{"c2", RType::JSON_NULL, "", "nothing"}}),
        "\nResult (c2):\nnull    (json null) nothing\n");
    EXPECT_EQ(ResultText(RPCResults{}), "");
}

TEST(ResultHelp, NestedSeparators)
{
    // The last member of an inner object loses its comma, and so does the
    // closing line of a last member; an empty object stays whole.
    EXPECT_EQ(ResultText(RPCResult{RType::OBJ,
                                   "",
                                   "",
                                   {RPCResult{RType::OBJ, "in", "", {RPCResult{RType::BOOL, "x", ""}}},
                                    RPCResult{RType::OBJ, "last", ""}}}),
              "\nResult:\n"
              "{                        (json object)\n"
              "  \"in\" : {               (json object)\n"
              "    \"x\" : true|false     (boolean)\n"
              "  },\n"
              "  \"last\" : {}            (empty JSON object)\n"
              "}\n");
}

TEST(ResultHelp, BrokenDeclarations)
{
    const RPCResultOptions silent{.elision = SilentElision{}};
    // The object's one member is silently elided, so nothing would tell the reader what it holds.
    // SendThings uses the same option in an object that has other members to show, and passes.
    EXPECT_EQ(NonFatalCheckLine([&] {
                  ResultText(RPCResult{RType::OBJ, "", "", {RPCResult{RType::NUM, "a", "", {}, silent}}});
              }),
              "Internal bug detected: elision_has_description(m_inner)");
    EXPECT_EQ(NonFatalCheckLine([&] {
                  ResultText(RPCResult{RType::ARR, "", "", {RPCResult{RType::NUM, "", "", {}, silent}}});
              }),
              "Internal bug detected: elision_has_description(m_inner)");
    // An object without members is drawn as {}, but an array must declare its element. The element
    // is removed after construction, so the check that fails is one made while the text is
    // written.
    RPCResult array{RType::ARR, "", "", {RPCResult{RType::NUM, "", ""}}};
    array.m_inner.clear();
    EXPECT_EQ(NonFatalCheckLine([&] { ResultText(array); }), "Internal bug detected: !m_inner.empty()");
    // The cast gives a type that the text writer has no case for, and the expected message is that
    // of its unreachable branch, reported as a non-fatal failure.
    RPCResult odd{RType::NUM, "", ""};
    odd.m_type = static_cast<RType>(12);
    EXPECT_EQ(NonFatalCheckLine([&] { ResultText(odd); }),
              "Internal bug detected: Unreachable code reached (non-fatal)");
}

} // namespace
