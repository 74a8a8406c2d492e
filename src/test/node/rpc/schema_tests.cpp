/*
 * Checks the JSON schemas that OpenRPCArgSchema and OpenRPCResultSchema build from RPC argument
 * and result descriptions. A table row pairs a function that builds a schema with the exact text
 * it must serialise to, and a single parameterised test body runs the rows of both tables, one for
 * arguments and one for results. Small helpers shorten the building of descriptions and fix the
 * flags that the rows don't vary. Plain tests at the end cover kinds the schema code doesn't know
 * and the helper that drops repeated schemas.
 */
#include <node/rpc/schema.h>

#include <test/fixtures/check_failure.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Presence::OMITTABLE};

// One row of a table: a label, a builder and the text its schema must give.
struct SchemaCase
{
    const char* name;
    // Held as a function so that the schema is built inside the running test. An exception thrown
    // while building then fails that one row and leaves the others to run.
    std::function<UniValue()> schema;
    // Compared as text, so the order of keys is part of what a row fixes.
    std::string expected;
};

// GoogleTest finds this overload through the namespace of SchemaCase and prints the row's name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own; it only gives the two instantiations below a common test body.
class Schemas : public ::testing::TestWithParam<SchemaCase>
{
};

TEST_P(Schemas, Json) { EXPECT_EQ(GetParam().schema().to_json(), GetParam().expected); }

// Hidden members are left out unless a row asks for them. The last flag of OpenRPCArgSchema stays
// false in every row.
UniValue Arg(const RPCArg& arg, bool show_hidden = false)
{
    return OpenRPCArgSchema(arg, show_hidden, false);
}
UniValue Result(const RPCResult& result) { return OpenRPCResultSchema(result); }

// Builds an argument without inner arguments. The description comes last here, although RPCArg
// takes it before the options, so rows can leave it out and get a schema with no "description"
// key.
RPCArg Scalar(std::string name, Type type, RPCArg::Fallback fallback = REQUIRED, RPCArgOptions opts = {},
              std::string description = "")
{
    return RPCArg{std::move(name), type, std::move(fallback), std::move(description), std::move(opts)};
}

// A fragment without braces, spliced into a larger object by the rows that use it. The pattern
// accepts whole bytes only: "ab12" matches, "abc" doesn't, and an empty string does.
const std::string HEX{R"("pattern":"^([0-9a-fA-F]{2})*$")"};
// A range is a single number or a pair. [5,10] fits, while [5] fails on minItems and [5,10,15] on
// maxItems.
const std::string RANGE{
    R"({"oneOf":[{"type":"number"},{"type":"array","items":[{"type":"number"},{"type":"number"}],)"
    R"("additionalItems":false,"minItems":2,"maxItems":2}]})"};

INSTANTIATE_TEST_SUITE_P(
    Arguments, Schemas,
    ::testing::Values(
        SchemaCase{"scalars",
                   [] {
                       UniValue all{UniValue::JARR};
                       // One row covers five types by collecting their schemas in an array. An
                       // amount argument may be a number or a string, unlike an amount result,
                       // which is a number with a unit key.
                       for (Type t : {Type::STR, Type::NUM, Type::BOOL, Type::AMOUNT, Type::STR_HEX}) {
                           all.append(Arg(Scalar("x", t)));
                       }
                       return all;
                   },
                   R"([{"type":"string"},{"type":"number"},{"type":"boolean"},)"
                   R"({"oneOf":[{"type":"number"},{"type":"string"}]},{"type":"string",)" +
                       HEX + "}]"},
        SchemaCase{"range", [] { return Arg(Scalar("r", Type::RANGE)); }, RANGE},
        SchemaCase{"identical_elements_collapse",
                   [] {
                       // Both elements give {"type":"string"}, as their names don't enter the
                       // schema, so the single remaining schema stands directly under "items" with
                       // no "oneOf" around it.
                       return Arg(RPCArg{
                           "a", Type::ARR, REQUIRED, "", {Scalar("x", Type::STR), Scalar("y", Type::STR)}});
                   },
                   R"({"type":"array","items":{"type":"string"}})"},
        SchemaCase{"distinct_elements",
                   [] {
                       // String, number, string leaves two alternatives in the order first seen.
                       // The repeat has to go: "oneOf" demands exactly one match, and a string
                       // would match two equal entries and be refused.
                       return Arg(
                           RPCArg{"a",
                                  Type::ARR,
                                  REQUIRED,
                                  "",
                                  {Scalar("x", Type::STR), Scalar("y", Type::NUM), Scalar("z", Type::STR)}});
                   },
                   R"({"type":"array","items":{"oneOf":[{"type":"string"},{"type":"number"}]}})"},
        SchemaCase{"empty_array_any_element",
                   [] {
                       // The typed empty vector selects the constructor that takes inner
                       // arguments, since the fifth place can also hold options, as in Scalar.
                       // With no element described, "items" is {}, which accepts anything.
                       return Arg(RPCArg{"a", Type::ARR, REQUIRED, "", std::vector<RPCArg>{}});
                   },
                   R"({"type":"array","items":{}})"},
        SchemaCase{"unchecked_array",
                   [] {
                       // Without type checking the array form is only one possibility, so an
                       // object is accepted beside it, and the elements are joined by "anyOf",
                       // which tolerates a value that matches several entries.
                       return Arg(RPCArg{"a",
                                         Type::ARR,
                                         REQUIRED,
                                         "",
                                         {Scalar("x", Type::STR), Scalar("y", Type::NUM)},
                                         RPCArgOptions{.skip_type_check = true}});
                   },
                   R"({"oneOf":[{"type":"array","items":{"anyOf":[{"type":"string"},{"type":"number"}]}},)"
                   R"({"type":"object"}]})"},
        SchemaCase{
            "unchecked_scalar_with_default",
            [] { return Arg(Scalar("s", Type::STR, RPCArg::Default{"x"}, {.skip_type_check = true})); },
            R"({"default":"x"})"},
        SchemaCase{"integer_or_string_override",
                   [] {
                       // This override text is recognised and replaces the declared type: NUM
                       // becomes "integer" or "string". The default of 1 is still written, after
                       // the type keys.
                       return Arg(Scalar("n", Type::NUM, RPCArg::Default{1},
                                         {.type_text = {"", "string or numeric"}}));
                   },
                   R"({"oneOf":[{"type":"integer"},{"type":"string"}],"default":1})"},
        SchemaCase{"other_override",
                   [] {
                       // Override text that isn't recognised leaves the declared type alone and is
                       // passed on under an extension key.
                       return Arg(Scalar("n", Type::NUM, REQUIRED, {.type_text = {"", "amount"}}));
                   },
                   R"({"type":"number","x-zarnock-type-override":"amount"})"},
        SchemaCase{"empty_override_ignored",
                   [] {
                       // Only the second string of type_text counts as an override here. It is
                       // empty, so the "x" in the first has no effect on the schema.
                       return Arg(Scalar("n", Type::NUM, REQUIRED, {.type_text = {"x", ""}}));
                   },
                   R"({"type":"number"})"},
        SchemaCase{
            "bool_defaults",
            [] {
                UniValue both{UniValue::JARR};
                // A default of false must still be written; testing the value for truth instead of
                // presence would lose it.
                both.append(Arg(Scalar("b", Type::BOOL, RPCArg::Default{false})));
                // A default given as prose isn't a boolean value, so it goes to the hint key and
                // "default" stays absent.
                both.append(Arg(Scalar("b", Type::BOOL, RPCArg::DefaultText{"when set"})));
                return both;
            },
            R"([{"type":"boolean","default":false},{"type":"boolean","x-zarnock-default-hint":"when set"}])"},
        SchemaCase{"object_members",
                   [] {
                       // The property is named by the part before the bar, so "a|alias" appears as
                       // "a". Only "a" is listed as required: p and q may be omitted, and h,
                       // though required, is hidden and so appears neither as a property nor in
                       // the list.
                       return Arg(RPCArg{"o",
                                         Type::OBJ_NAMED_PARAMS,
                                         OMITTABLE,
                                         "",
                                         {Scalar("a|alias", Type::NUM, REQUIRED, {}, "The a"),
                                          Scalar("p", Type::STR, OMITTABLE, {.placeholder = true}),
                                          Scalar("q", Type::BOOL, OMITTABLE, {.also_positional = true}),
                                          Scalar("h", Type::STR, REQUIRED, {.hidden = true})}});
                   },
                   R"({"type":"object","properties":{"a":{"type":"number","description":"The a"},)"
                   R"("p":{"type":"string","x-zarnock-placeholder":true},)"
                   R"("q":{"type":"boolean","x-zarnock-also-positional":true}},)"
                   R"("additionalProperties":false,"required":["a"]})"},
        SchemaCase{"only_hidden_member",
                   [] {
                       UniValue both{UniValue::JARR};
                       const RPCArg arg{"o",
                                        Type::OBJ,
                                        REQUIRED,
                                        "",
                                        {Scalar("h", Type::STR, REQUIRED, {.hidden = true})}};
                       // With its only member hidden, the object keeps an empty "properties" and
                       // has no "required" key at all, rather than an empty list. The same
                       // argument shown in full brings both back.
                       both.append(Arg(arg));
                       both.append(Arg(arg, /*show_hidden=*/true));
                       return both;
                   },
                   R"([{"type":"object","properties":{},"additionalProperties":false},)"
                   R"({"type":"object","properties":{"h":{"type":"string"}},"additionalProperties":false,)"
                   R"("required":["h"]}])"},
        SchemaCase{
            "user_keys",
            [] {
                UniValue both{UniValue::JARR};
                // No inner argument means that values under the caller's keys are unrestricted,
                // written as true.
                both.append(Arg(RPCArg{"k", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}}));
                // The inner argument describes the value under each key the caller picks. Its name
                // "addr" is only a label and doesn't reach the schema, but its description does.
                both.append(Arg(RPCArg{"k",
                                       Type::OBJ_USER_KEYS,
                                       REQUIRED,
                                       "",
                                       {Scalar("addr", Type::AMOUNT, REQUIRED, {}, "Amount per address")}}));
                return both;
            },
            R"([{"type":"object","additionalProperties":true},{"type":"object","additionalProperties":)"
            R"({"oneOf":[{"type":"number"},{"type":"string"}]},"description":"Amount per address"}])"}));

// Builds a result with an empty description, so no "description" key appears. Rows that need a
// description or an optional field construct RPCResult directly.
RPCResult R(RType type, std::string key = "", std::vector<RPCResult> inner = {}, RPCResultOptions opts = {})
{
    return RPCResult{type, std::move(key), "", std::move(inner), std::move(opts)};
}

INSTANTIATE_TEST_SUITE_P(
    Results, Schemas,
    ::testing::Values(
        SchemaCase{"leaves",
                   [] {
                       UniValue all{UniValue::JARR};
                       // ANY gives {}, which accepts every value. Amounts and timestamps are plain
                       // numbers whose meaning is carried by a unit key.
                       for (RType t : {RType::STR, RType::NUM, RType::BOOL, RType::JSON_NULL, RType::ANY,
                                       RType::AMOUNT, RType::STR_HEX, RType::NUM_TIMESTAMP}) {
                           all.append(Result(R(t)));
                       }
                       return all;
                   },
                   R"([{"type":"string"},{"type":"number"},{"type":"boolean"},{"type":"null"},{},)"
                   R"({"type":"number","x-zarnock-unit":"amount"},{"type":"string",)" +
                       HEX + R"(},{"type":"number","x-zarnock-unit":"unix-time"}])"},
        SchemaCase{"object",
                   [] {
                       // "n" is required, "s" is optional and so missing from "required", and the
                       // entry with an empty key is dropped because there is no property name to
                       // file it under.
                       return Result(RPCResult{RType::OBJ,
                                               "",
                                               "",
                                               {RPCResult{RType::NUM, "n", "Count"},
                                                RPCResult{RType::STR, "s", /*optional=*/true, ""},
                                                RPCResult{RType::BOOL, "", "no key"}}});
                   },
                   R"({"type":"object","properties":{"n":{"type":"number","description":"Count"},)"
                   R"("s":{"type":"string"}},"additionalProperties":false,"required":["n"]})"},
        SchemaCase{"object_without_keys",
                   [] {
                       // Neither entry has a key, so nothing is left to list and "required" is
                       // absent too.
                       return Result(R(RType::OBJ, "", {R(RType::STR), R(RType::NUM)}));
                   },
                   R"({"type":"object","properties":{},"additionalProperties":false})"},
        SchemaCase{
            "arrays",
            [] {
                UniValue all{UniValue::JARR};
                // Elements collapse as they do for arguments: one string and two strings give the
                // same schema, while string, number, string gives two alternatives.
                all.append(Result(R(RType::ARR, "", {R(RType::STR)})));
                all.append(Result(R(RType::ARR, "", {R(RType::STR), R(RType::STR)})));
                all.append(Result(R(RType::ARR, "", {R(RType::STR), R(RType::NUM), R(RType::STR)})));
                return all;
            },
            R"([{"type":"array","items":{"type":"string"}},{"type":"array","items":{"type":"string"}},)"
            R"({"type":"array","items":{"oneOf":[{"type":"string"},{"type":"number"}]}}])"},
        SchemaCase{"tuple_keeps_duplicates",
                   [] {
                       // In a tuple "items" goes by position, so the two equal numbers must both
                       // stay. Dropping one would shift the string to second place and make the
                       // length 2 instead of 3.
                       return Result(R(RType::ARR_TUPLE, "", {R(RType::NUM), R(RType::NUM), R(RType::STR)}));
                   },
                   R"({"type":"array","items":[{"type":"number"},{"type":"number"},{"type":"string"}],)"
                   R"("additionalItems":false,"minItems":3,"maxItems":3})"},
        SchemaCase{"dynamic", [] { return Result(R(RType::OBJ_DYNAMIC, "", {R(RType::BOOL)})); },
                   R"({"type":"object","additionalProperties":{"type":"boolean"}})"},
        SchemaCase{
            "unchecked",
            [] {
                const RPCResultOptions skip{.skip_type_check = true};
                UniValue all{UniValue::JARR};
                // Skipping the check affects kinds differently. An object with fields may also be
                // the constant false, an object without fields and an array keep their usual
                // schema, and a string loses its type and becomes {}.
                all.append(Result(R(RType::OBJ, "key", {R(RType::NUM, "n")}, skip)));
                all.append(Result(R(RType::OBJ, "", {}, skip)));
                all.append(Result(R(RType::ARR, "", {R(RType::NUM)}, skip)));
                all.append(Result(R(RType::STR, "", {}, skip)));
                return all;
            },
            R"([{"oneOf":[{"type":"object","properties":{"n":{"type":"number"}},"additionalProperties":false,)"
            R"("required":["n"]},{"const":false}]},{"type":"object","properties":{},"additionalProperties":false},)"
            R"({"type":"array","items":{"type":"number"}},{}])"}));

TEST(Schemas, UnknownResultKind)
{
    RPCResult odd{RType::NUM, "", ""};
    // The kind is changed after construction, so the constructor still sees a valid one and the
    // schema code alone meets the unknown value.
    odd.m_type = static_cast<RType>(12);
    EXPECT_EQ(NonFatalCheckLine([&] { OpenRPCResultSchema(odd); }),
              "Internal bug detected: Unreachable code reached (non-fatal)");
    // An unknown argument kind adds no type keys; the fallback still applies.
    RPCArg arg{"x", Type::NUM, RPCArg::Default{1}, ""};
    arg.m_type = static_cast<Type>(10);
    EXPECT_EQ(OpenRPCArgSchema(arg, false, false).to_json(), R"({"default":1})");
}

TEST(Schemas, AppendUniqueKeepsFirstSeenOrder)
{
    UniValue array{UniValue::JARR};
    // Remembers what the array already holds, so the same set has to go with the same array
    // through every call.
    std::unordered_set<std::string> seen;
    UniValue a{UniValue::JOBJ}, b{UniValue::JOBJ};
    a.set_member("type", "string");
    b.set_member("type", "number");
    // Four appends in the order a, b, a, b leave two entries; the second a and b add nothing and
    // don't move the first ones.
    for (const UniValue& s : {a, b, a, b})
        AppendUniqueSchema(array, seen, s);
    EXPECT_EQ(array.to_json(), R"([{"type":"string"},{"type":"number"}])");
}

} // namespace
