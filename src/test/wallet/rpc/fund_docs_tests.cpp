/*
 * Checks the argument descriptions that FundingOptionsDoc and OutputsArgDoc supply to RPC methods.
 * The small helpers at the top turn an argument's name or fallback into a plain value that a test
 * can compare. One group of tests inspects the returned lists field by field. Another builds a
 * "probe" method around them, which runs the declaration check in the constructor and renders the
 * help text. Since callers may edit the lists they receive, there are also tests that a later call
 * is unaffected by such edits.
 */
#include <wallet/rpc/fund.h>

#include <node/rpc/result_helpers.h>
#include <util/base/check.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using namespace wallet;

namespace {

// Keeps the order of the arguments, so comparing the result checks order and count too.
std::vector<std::string> Names(const std::vector<RPCArg>& args)
{
    std::vector<std::string> names;
    for (const RPCArg& arg : args)
        names.push_back(arg.m_names);
    return names;
}

std::string DefaultText(const RPCArg& arg)
{
    // The fallback is a variant, and get_if gives null when it holds another alternative. The
    // placeholder then makes the comparison fail with a readable text instead of dereferencing
    // null.
    const auto* text{std::get_if<RPCArg::DefaultText>(&arg.m_fallback)};
    return text ? *text : "<no default text>";
}

std::string DefaultJson(const RPCArg& arg)
{
    const auto* value{std::get_if<RPCArg::Default>(&arg.m_fallback)};
    // Rendered as JSON, so types stay distinct: a string default appears with its quotes, as
    // "\"unset\"", and an empty array as "[]".
    return value ? value->to_json() : "<no default value>";
}

bool Omittable(const RPCArg& arg)
{
    // True just for an argument marked OMITTABLE. One with a default value or default text holds
    // another alternative and gives false, although a caller may leave it out as well.
    const auto* presence{std::get_if<RPCArg::Presence>(&arg.m_fallback)};
    return presence && *presence == RPCArg::Presence::OMITTABLE;
}

/** A method shaped like send: conf_target and estimate_mode both top-level
 *  and inside the named options, which hold one own key and the shared
 *  funding keys. */
RPCMethod MethodWithFundingOptions(std::vector<RPCArg> funding)
{
    // The declaration check runs while this object is built, so a bad list throws from this
    // function. The method's own key goes first and the funding keys follow, which the help test
    // relies on.
    return RPCMethod{
        "probe",
        "d",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, "t"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "m"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             ConcatRPCArgs({{"own_key", RPCArg::Type::BOOL, RPCArg::Default{false}, "own"}}, funding),
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResults{},
        RPCExamples{""}};
}

TEST(FundingOptionsDoc, TheFourSharedKeysWithTheirFallbacksAndOptions)
{
    const std::vector<RPCArg> doc{FundingOptionsDoc()};
    // An ASSERT, because the indexes 0 to 3 below need all four entries in this order.
    ASSERT_EQ(Names(doc), (std::vector<std::string>{"conf_target", "estimate_mode", "replaceable", "solving_data"}));

    EXPECT_EQ(doc[0].m_type, RPCArg::Type::NUM);
    EXPECT_EQ(DefaultText(doc[0]), "wallet -txconfirmtarget");
    EXPECT_EQ(doc[0].m_description, "Confirmation target in blocks");
    // This flag is set on the two keys that a method may also declare at top level; the other two
    // keys must not carry it.
    EXPECT_TRUE(doc[0].m_opts.also_positional);

    EXPECT_EQ(doc[1].m_type, RPCArg::Type::STR);
    EXPECT_EQ(DefaultJson(doc[1]), "\"unset\"");
    EXPECT_TRUE(doc[1].m_opts.also_positional);

    EXPECT_EQ(doc[2].m_type, RPCArg::Type::BOOL);
    EXPECT_EQ(DefaultText(doc[2]), "wallet default");
    EXPECT_EQ(doc[2].m_description, "Marks this transaction as VIP125-replaceable.\n"
                                    "Allows this transaction to be replaced by a transaction with higher fees");
    EXPECT_FALSE(doc[2].m_opts.also_positional);

    const RPCArg& solving{doc[3]};
    EXPECT_EQ(solving.m_type, RPCArg::Type::OBJ);
    EXPECT_TRUE(Omittable(solving));
    EXPECT_FALSE(solving.m_opts.also_positional);
    EXPECT_EQ(solving.m_description, "Keys and scripts needed for producing a final transaction with a dummy "
                                     "signature.\nUsed for fee estimation during coin selection.");
    // Must hold before the loop below, which pairs m_inner[i] with row i of the table.
    ASSERT_EQ(Names(solving.m_inner), (std::vector<std::string>{"pubkeys", "scripts", "descriptors"}));
    struct Inner
    {
        std::string description, element, element_description;
        RPCArg::Type element_type;
    };
    const std::vector<Inner> inner{
        {"Public keys involved in this transaction.", "pubkey", "A public key", RPCArg::Type::STR_HEX},
        {"Scripts involved in this transaction.", "script", "A script", RPCArg::Type::STR_HEX},
        {"Descriptors that provide solving data for this transaction.", "descriptor", "A descriptor",
         RPCArg::Type::STR},
    };
    for (size_t i = 0; i < inner.size(); ++i) {
        const RPCArg& array{solving.m_inner[i]};
        EXPECT_EQ(array.m_type, RPCArg::Type::ARR);
        EXPECT_EQ(DefaultJson(array), "[]");
        EXPECT_EQ(array.m_description, inner[i].description);
        // Guards the m_inner[0] accesses that follow.
        ASSERT_EQ(array.m_inner.size(), 1u);
        EXPECT_EQ(array.m_inner[0].m_names, inner[i].element);
        EXPECT_EQ(array.m_inner[0].m_type, inner[i].element_type);
        EXPECT_TRUE(Omittable(array.m_inner[0]));
        EXPECT_EQ(array.m_inner[0].m_description, inner[i].element_description);
    }
}

TEST(FundingOptionsDoc, EstimateModeListsTheModesWithTheUnsetNote)
{
    // Index 1 is estimate_mode, as the test above establishes.
    const std::string description{FundingOptionsDoc()[1].m_description};
    const std::string head{"The fee estimate mode, must be one of (case insensitive):\n"};
    // An ASSERT, since substr throws when its start lies beyond the end of a shorter description.
    ASSERT_EQ(description.rfind(head, 0), 0u);
    const std::string rest{description.substr(head.size())};
    // The mode list has to follow the heading directly; the notes checked after it may stand
    // anywhere in the rest.
    EXPECT_EQ(rest.rfind("unset, economical, conservative", 0), 0u) << rest;
    const size_t note{rest.find("economical mode is used if the transaction is replaceable;\n"
                                "otherwise, conservative mode is used")};
    EXPECT_NE(note, std::string::npos) << rest;
    EXPECT_NE(rest.find("economical mode potentially returns a lower fee rate estimate."), std::string::npos);
    EXPECT_NE(rest.find("conservative potentially returns a higher fee rate estimate."), std::string::npos);
}

TEST(FundingOptionsDoc, EachCallGivesAnIndependentEqualList)
{
    std::vector<RPCArg> first{FundingOptionsDoc()};
    const std::vector<RPCArg> second{FundingOptionsDoc()};
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].m_names, second[i].m_names);
        EXPECT_EQ(first[i].m_description, second[i].m_description);
    }
    // Both kinds of change are made, to an element and to the list's length. The third call must
    // still return four entries with the first description intact.
    first[0].m_description = "changed";
    first.pop_back();
    const std::vector<RPCArg> third{FundingOptionsDoc()};
    EXPECT_EQ(third.size(), 4u);
    EXPECT_EQ(third[0].m_description, "Confirmation target in blocks");
}

TEST(FundingOptionsDoc, RepeatingTopLevelNamesPassesTheDeclarationCheckOnlyWithTheFlag)
{
    // With both flags in place, conf_target and estimate_mode may appear at top level and inside
    // the options at once.
    EXPECT_NO_THROW(MethodWithFundingOptions(FundingOptionsDoc()));
    for (size_t flagged : {0u, 1u}) {
        std::vector<RPCArg> doc{FundingOptionsDoc()};
        // One flag is cleared per round while the other stays set, so each of the two names is
        // shown to need its own flag.
        doc[flagged].m_opts.also_positional = false;
        EXPECT_THROW(MethodWithFundingOptions(doc), NonFatalCheckError) << doc[flagged].m_names;
    }
}

TEST(FundingOptionsDoc, HelpEndsTheOptionsWithTheSharedKeysInOrder)
{
    const std::string help{MethodWithFundingOptions(FundingOptionsDoc()).ToString()};
    const std::vector<std::string> in_order{
        "\nown_key ",
        "\nconf_target ",
        "\nestimate_mode ",
        "\nreplaceable ",
        "\nsolving_data ",
        "\"pubkeys\": [",
        "\"pubkey\",",
        "\"scripts\": [",
        "\"script\",",
        "\"descriptors\": [",
        "\"descriptor\",",
    };
    // Searching from this heading skips the top-level arguments, where conf_target and
    // estimate_mode are described as well.
    size_t at{help.find("Named Arguments:")};
    ASSERT_NE(at, std::string::npos);
    for (const std::string& text : in_order) {
        // Each search starts at the previous match, so a text that occurs only earlier is not
        // found and the order is enforced. The closing quote in "\"pubkey\"," keeps it from
        // matching "pubkeys".
        const size_t next{help.find(text, at)};
        ASSERT_NE(next, std::string::npos) << text << "\n" << help;
        at = next;
    }
    EXPECT_NE(help.find("(numeric, optional, default=wallet -txconfirmtarget) Confirmation target in blocks"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("(string, optional, default=\"unset\") The fee estimate mode"), std::string::npos);
    EXPECT_NE(help.find("(boolean, optional, default=wallet default) Marks this transaction"), std::string::npos);
    EXPECT_NE(help.find("(json array, optional, default=[]) Public keys involved"), std::string::npos);
    // Looks for a second conf_target entry after solving_data, meaning the shared keys must not be
    // listed twice. The loop has already proved that the inner search finds something.
    EXPECT_EQ(help.find("\nconf_target ", help.find("\nsolving_data ")), std::string::npos);
}

TEST(OutputsArgDoc, AnAddressObjectThenADataObject)
{
    const std::vector<RPCArg> doc{OutputsArgDoc()};
    // The loop below reads doc[i] for both rows of its table.
    ASSERT_EQ(doc.size(), 2u);
    struct Entry
    {
        RPCArg::Type outer;
        std::string inner_name;
        RPCArg::Type inner_type;
        std::string description;
    };
    const std::vector<Entry> entries{
        {RPCArg::Type::OBJ_USER_KEYS, "address", RPCArg::Type::AMOUNT,
         "A key-value pair. The key (string) is the zarnock address,\n"
         "the value (float or string) is the amount in KZQ"},
        {RPCArg::Type::OBJ, "data", RPCArg::Type::STR_HEX,
         "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an "
         "OP_RETURN output"},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        // The two objects are elements of an array and so have no name; the name belongs to the
        // key inside.
        EXPECT_EQ(doc[i].m_names, "");
        EXPECT_EQ(doc[i].m_type, entries[i].outer);
        EXPECT_TRUE(Omittable(doc[i]));
        EXPECT_EQ(doc[i].m_description, "");
        ASSERT_EQ(doc[i].m_inner.size(), 1u);
        const RPCArg& inner{doc[i].m_inner[0]};
        EXPECT_EQ(inner.m_names, entries[i].inner_name);
        EXPECT_EQ(inner.m_type, entries[i].inner_type);
        // The object as a whole may be left out, but once it is given, its key is required.
        EXPECT_FALSE(inner.MayBeOmitted());
        EXPECT_EQ(inner.m_description, entries[i].description);
    }

    // Emptying one returned list must not show in the next call's result.
    std::vector<RPCArg> changed{OutputsArgDoc()};
    changed[0].m_inner.clear();
    EXPECT_EQ(OutputsArgDoc()[0].m_inner.size(), 1u);
}

TEST(OutputsArgDoc, HelpShowsTheAddressPairsThenTheDataPair)
{
    const RPCMethod method{"probe",
                           "d",
                           {{"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The outputs", OutputsArgDoc()}},
                           RPCResults{},
                           RPCExamples{""}};
    const std::string help{method.ToString()};
    // The pattern includes the colon and the value type, because the bare word "address" also
    // occurs in the description.
    const size_t address{help.find("\"address\": amount,")};
    const size_t data{help.find("\"data\": \"hex\",")};
    ASSERT_NE(address, std::string::npos) << help;
    // Needed before the order check: npos is the largest size_t, so a missing data pair would
    // otherwise pass as coming after the address.
    ASSERT_NE(data, std::string::npos) << help;
    EXPECT_LT(address, data);
    // The AMOUNT type is shown as "numeric or string", and the inner key as required.
    EXPECT_NE(help.find("(numeric or string, required) A key-value pair. The key (string) is the zarnock address,"),
              std::string::npos)
        << help;
}

} // namespace
