/*
 * Pins down which argument and result declarations the RPC help classes accept, and what lookups
 * on a finished method return. A row of the parameterised suite pairs a callable that builds a
 * declaration with the expression expected to stop it; FailedCheck runs the callable and strips
 * the error down to that expression, so an accepted declaration compares equal to an empty text.
 * Small factories fill in the parts that have no bearing on the outcome. The plain tests after the
 * suite cover names, omission, conversion rows, parameter positions and expected JSON types.
 */
#include <node/rpc/util.h>

#include <test/fixtures/check_failure.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Presence::OMITTABLE};

//! The failed expression of the NonFatalCheckError that `build` throws, or
//! "" when it runs through.
std::string FailedCheck(const std::function<void()>& build)
{
    // The line carries the source text of the failed condition, so rewording a condition in the
    // checked classes changes the expected strings here even when its meaning stays the same.
    const std::string line{NonFatalCheckLine(build)};
    const std::string prefix{"Internal bug detected: "};
    if (line.empty()) return line;
    // A non-fatal expectation is needed because the fatal form only compiles in functions
    // returning void.
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    return line.substr(prefix.size());
}

RPCMethod Method(std::vector<RPCArg> args)
{
    // Name, description, results and examples are constant, so whether construction passes depends
    // on the arguments alone.
    return RPCMethod{"m", "d", std::move(args), RPCResults{}, RPCExamples{""}};
}

// The text may hold several aliases separated by '|', as in "a|b".
RPCArg Num(std::string names) { return RPCArg{std::move(names), Type::NUM, OMITTABLE, ""}; }

// The inner arguments can be given by their own names in a call, which is why they share one name
// space with the top-level ones.
RPCArg Options(std::string names, std::vector<RPCArg> inner)
{
    return RPCArg{std::move(names), Type::OBJ_NAMED_PARAMS, OMITTABLE, "", std::move(inner)};
}

// The flag lets this inner name coincide with a top-level one; without it the same pair is
// refused.
RPCArg AlsoPositional(std::string names)
{
    return RPCArg{std::move(names), Type::NUM, OMITTABLE, "", RPCArgOptions{.also_positional = true}};
}

struct DeclarationCase
{
    const char* name;
    std::function<void()> build;
    std::string failed; //!< empty when the declaration is accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeclarationCase. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const DeclarationCase& c, std::ostream* os) { *os << c.name; }

class Declaration : public ::testing::TestWithParam<DeclarationCase>
{
};

TEST_P(Declaration, Checks) { EXPECT_EQ(FailedCheck(GetParam().build), GetParam().failed); }

// These four texts must match the checked conditions character for character, spaces included.
const std::string SCALAR_CHECK{"type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && "
                               "type != Type::OBJ_USER_KEYS"};
const std::string CONTAINER_CHECK{"type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS "
                                  "|| type == Type::OBJ_USER_KEYS"};
// AMOUNT stands in both this list and the next, so it takes "0.1" as well as 1 for a default,
// while BOOL with "x" fails here.
const std::string STRING_DEFAULT{
    "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"};
const std::string NUMBER_DEFAULT{
    "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"};

RPCArg WithDefault(Type type, UniValue value)
{
    // Container kinds have to go through the constructor with an inner list. The scalar one would
    // stop them with SCALAR_CHECK before their default was ever looked at.
    if (type == Type::OBJ || type == Type::ARR || type == Type::OBJ_USER_KEYS ||
        type == Type::OBJ_NAMED_PARAMS) {
        return RPCArg{"x", type, RPCArg::Default{std::move(value)}, "", std::vector<RPCArg>{}};
    }
    return RPCArg{"x", type, RPCArg::Default{std::move(value)}, ""};
}

// The method around the argument is essential: a default is compared with its kind when the method
// is built, not when the argument is.
void BuildWithDefault(Type type, UniValue value) { Method({WithDefault(type, std::move(value))}); }

// In the name rows, names are split at '|' and collect flags: POSITIONAL for a top-level name,
// NAMED or NAMED_ONLY for an inner one. Which expression fails therefore depends on the order of
// declaration. Splitting "a||b|" yields the empty name twice, and the second one collides with the
// first.
INSTANTIATE_TEST_SUITE_P(
    Methods, Declaration,
    ::testing::Values(
        DeclarationCase{"scalar_constructor_with_container_kind",
                        [] { RPCArg("x", Type::OBJ, OMITTABLE, ""); }, SCALAR_CHECK},
        DeclarationCase{"container_constructor_with_scalar_kind",
                        [] { RPCArg("x", Type::STR, OMITTABLE, "", std::vector<RPCArg>{}); },
                        CONTAINER_CHECK},
        DeclarationCase{"empty_inner_list",
                        [] { RPCArg("x", Type::ARR, OMITTABLE, "", std::vector<RPCArg>{}); }, ""},
        DeclarationCase{"alias_then_same_top_level_name",
                        [] {
                            // Aliases are entered one by one, so "b" is already positional when
                            // the second argument brings it again.
                            Method({Num("a|b"), Num("b")});
                        },
                        "!(param_type & POSITIONAL)"},
        DeclarationCase{"empty_aliases_collide", [] { Method({Num("a||b|")}); },
                        "!(param_type & POSITIONAL)"},
        DeclarationCase{"named_only_then_top_level",
                        [] {
                            // The inner "x" is recorded as NAMED_ONLY first, and the top-level "x"
                            // then runs into that flag.
                            Method({Options("options", {Num("x")}), Num("x")});
                        },
                        "!(param_type & NAMED_ONLY)"},
        DeclarationCase{"top_level_then_named_only",
                        [] {
                            // With the order reversed it is the inner name that meets a POSITIONAL
                            // flag, so a different condition fails than in the row above.
                            Method({Num("x"), Options("options", {Num("x")})});
                        },
                        "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        DeclarationCase{"also_positional_after",
                        [] {
                            Method({Num("x"), Options("options", {AlsoPositional("x")})});
                        },
                        ""},
        DeclarationCase{"also_positional_before",
                        [] {
                            // An also-positional inner name is recorded as NAMED rather than
                            // NAMED_ONLY, which leaves room for the top-level "x" that follows.
                            Method({Options("options", {AlsoPositional("x")}), Num("x")});
                        },
                        ""},
        DeclarationCase{"two_options_share_also_positional",
                        [] {
                            // The flag excuses a clash with a top-level name only. Two option
                            // objects may not share "p", and the kind of the first one decides
                            // whether NAMED or, as in the next row, NAMED_ONLY is reported.
                            Method({Options("o1", {AlsoPositional("p")}), Options("o2", {Num("p")})});
                        },
                        "!(param_type & NAMED)"},
        DeclarationCase{"two_options_share_named_only",
                        [] {
                            Method({Options("o1", {Num("p")}), Options("o2", {AlsoPositional("p")})});
                        },
                        "!(param_type & NAMED_ONLY)"},
        DeclarationCase{"str_with_number_default", [] { BuildWithDefault(Type::STR, UniValue{1}); },
                        NUMBER_DEFAULT},
        DeclarationCase{"bool_with_string_default", [] { BuildWithDefault(Type::BOOL, UniValue{"x"}); },
                        STRING_DEFAULT},
        DeclarationCase{"num_with_bool_default", [] { BuildWithDefault(Type::NUM, UniValue{true}); },
                        "type == RPCArg::Type::BOOL"},
        DeclarationCase{"amount_with_string_default", [] { BuildWithDefault(Type::AMOUNT, UniValue{"0.1"}); },
                        ""},
        DeclarationCase{"amount_with_number_default", [] { BuildWithDefault(Type::AMOUNT, UniValue{1}); },
                        ""},
        DeclarationCase{"range_with_number_default", [] { BuildWithDefault(Type::RANGE, UniValue{1}); }, ""},
        DeclarationCase{"user_keys_with_object_default",
                        [] { BuildWithDefault(Type::OBJ_USER_KEYS, UniValue{UniValue::JOBJ}); },
                        "type == RPCArg::Type::OBJ"},
        DeclarationCase{"named_params_with_array_default",
                        [] { BuildWithDefault(Type::OBJ_NAMED_PARAMS, UniValue{UniValue::JARR}); },
                        "type == RPCArg::Type::ARR"},
        DeclarationCase{"user_keys_with_null_default",
                        [] { BuildWithDefault(Type::OBJ_USER_KEYS, UniValue{}); }, ""},
        DeclarationCase{
            "inner_default_not_checked",
            [] {
                // A STR argument with the default 5 is refused at the top level with
                // NUMBER_DEFAULT, but passes here because only the method's direct arguments have
                // their defaults compared.
                Method({RPCArg{
                    "o", Type::OBJ, OMITTABLE, "", {RPCArg{"s", Type::STR, RPCArg::Default{5}, ""}}}});
            },
            ""},
        DeclarationCase{"result_array_without_inner", [] { RPCResult(RType::ARR, "", ""); },
                        "inner_needed != m_inner.empty()"},
        DeclarationCase{"result_string_with_inner",
                        [] {
                            // The two sides must differ: a kind that needs inner results has
                            // inner_needed true and an empty list false. Here both are false, as
                            // STR needs none and the list is not empty, so the check fails.
                            RPCResult(RType::STR, "", "", {RPCResult{RType::NUM, "", ""}});
                        },
                        "inner_needed != m_inner.empty()"},
        DeclarationCase{"result_empty_object", [] { RPCResult(RType::OBJ, "", ""); }, ""},
        DeclarationCase{"result_dynamic_without_inner", [] { RPCResult(RType::OBJ_DYNAMIC, "", ""); },
                        "inner_needed != m_inner.empty()"},
        DeclarationCase{"result_empty_condition", [] { RPCResult("", RType::STR, "", ""); },
                        "!m_cond.empty()"},
        DeclarationCase{"result_copy_not_checked",
                        [] {
                            RPCResult tuple{RType::ARR_TUPLE, "", "", {RPCResult{RType::NUM, "", ""}}};
                            // Emptying the list after construction leaves a tuple that its own
                            // constructor would refuse. Copying it with new options still
                            // succeeds, so that path does not repeat the check.
                            tuple.m_inner.clear();
                            RPCResult{tuple, RPCResultOptions{.skip_type_check = true}};
                        },
                        ""}));

TEST(RPCArgNames, PrimaryNameAndGetName)
{
    EXPECT_EQ(Num("a|b").PrimaryName(), "a");
    EXPECT_EQ(Num("abc").PrimaryName(), "abc");
    EXPECT_EQ(Num("").PrimaryName(), "");
    EXPECT_EQ(Num("abc").GetName(), "abc");
    // GetName is meant for arguments with a single name and throws on an alias, where PrimaryName
    // returns the part before the first '|'.
    EXPECT_EQ(FailedCheck([] { Num("a|b").GetName(); }), "std::string::npos == m_names.find('|')");
}

TEST(RPCArgNames, MayBeOmitted)
{
    // REQUIRED is the one fallback of these four that forbids omission; a default, given as a
    // value or merely described, permits it.
    EXPECT_FALSE(RPCArg("x", Type::NUM, REQUIRED, "").MayBeOmitted());
    EXPECT_TRUE(RPCArg("x", Type::NUM, OMITTABLE, "").MayBeOmitted());
    EXPECT_TRUE(RPCArg("x", Type::NUM, RPCArg::DefaultText{"later"}, "").MayBeOmitted());
    EXPECT_TRUE(RPCArg("x", Type::NUM, RPCArg::Default{1}, "").MayBeOmitted());
}

TEST(ArgTables, ConversionRows)
{
    const RPCMethod method{"m",
                           "d",
                           {
                               RPCArg{"address|addr", Type::STR, REQUIRED, ""},
                               RPCArg{"n", Type::NUM, OMITTABLE, ""},
                               RPCArg{"options|opts",
                                      Type::OBJ_NAMED_PARAMS,
                                      OMITTABLE,
                                      "",
                                      {RPCArg{"hex|raw", Type::STR_HEX, OMITTABLE, ""}, Num("flag")}},
                               RPCArg{"late", Type::BOOL, OMITTABLE, "", RPCArgOptions{.hidden = true}},
                           },
                           RPCResults{},
                           RPCExamples{""}};
    // A row holds method, position, name and whether the value is text, true here for STR and
    // STR_HEX. Inner names carry the position of their options object and are repeated after each
    // of its aliases: two aliases with three inner names give 2 * (1 + 3) = 8 rows at position 2.
    // The hidden argument is listed too.
    EXPECT_EQ(method.ListArgConversions().to_json(),
              R"([["m",0,"address",true],["m",0,"addr",true],["m",1,"n",false],)"
              R"(["m",2,"options",false],["m",2,"hex",true],["m",2,"raw",true],["m",2,"flag",false],)"
              R"(["m",2,"opts",false],["m",2,"hex",true],["m",2,"raw",true],["m",2,"flag",false],)"
              R"(["m",3,"late",false]])");
}

TEST(ArgTables, ArgNamesAndParamIndex)
{
    const RPCMethod method{Method({Num("x"), Options("options", {Num("a|alias"), Num("b")}), Num("y")})};
    // Inner names come before the object holding them and are marked true; aliases stay joined in
    // one string.
    const std::vector<std::pair<std::string, bool>> expected{
        {"x", false}, {"a|alias", true}, {"b", true}, {"options", false}, {"y", false}};
    EXPECT_EQ(method.ListArgNames(), expected);
    EXPECT_EQ(method.GetParamIndex("x"), 0u);
    EXPECT_EQ(method.GetParamIndex("y"), 2u);
    // Positions are searched among top-level arguments only, so an inner name is not found.
    EXPECT_EQ(FailedCheck([&] { method.GetParamIndex("a"); }), "it != m_args.end()");

    EXPECT_EQ(Method({Num("a"), Num("b")}).GetParamIndex("b"), 1u);
    // The search calls GetName on the arguments it passes, so the alias in "a|x" stops it before
    // it reaches "b".
    EXPECT_EQ(FailedCheck([] {
                  Method({Num("a|x"), Num("b")}).GetParamIndex("b");
              }),
              "std::string::npos == m_names.find('|')");
}

TEST(ExpectedTypes, OutsideTheEnumerations)
{
    // AMOUNT and ANY are not tied to one JSON type, hence no value.
    EXPECT_EQ(ExpectedType(Type::AMOUNT), std::nullopt);
    EXPECT_EQ(ExpectedType(Type::OBJ_USER_KEYS), UniValue::JOBJ);
    EXPECT_EQ(ExpectedType(RType::ANY), std::nullopt);
    EXPECT_EQ(ExpectedType(RType::NUM_TIMESTAMP), UniValue::JNUM);
    // The number has to lie outside the enumeration. An enumerator added with this value would
    // need a larger number here, and the same goes for the 12 below.
    EXPECT_EQ(FailedCheck([] { ExpectedType(static_cast<Type>(10)); }),
              "Unreachable code reached (non-fatal)");
    EXPECT_EQ(FailedCheck([] { ExpectedType(static_cast<RType>(12)); }),
              "Unreachable code reached (non-fatal)");
}

} // namespace
