/*
 * Checks how Sections turns one declared RPC argument into rows of two texts, the argument on the
 * left and its description on the right. The first test pushes scalars and containers at the top
 * level, as object members and as array elements, and compares the rows through RowsOf. The second
 * covers an overridden type text, an array nested in an object and the column width that Sections
 * keeps while rows are added.
 */
#include <node/rpc/util.h>

#include <common/texts/rpc_sections.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};

using Rows = std::vector<std::pair<std::string, std::string>>;

// Pairs of strings compare with == and print readably on failure, so one EXPECT_EQ covers the
// number, order and text of the rows.
Rows RowsOf(const Sections& sections)
{
    Rows rows;
    for (const Section& s : sections.m_sections)
        rows.emplace_back(s.m_left, s.m_right);
    return rows;
}

RPCArg Scalar(const std::string& name, Type type) { return RPCArg{name, type, REQUIRED, "The " + name}; }

TEST(HelpSections, EveryTypeAtTheTopAsMemberAndAsElement)
{
    const std::vector<Type> scalars{Type::STR,    Type::NUM,     Type::BOOL,
                                    Type::AMOUNT, Type::STR_HEX, Type::RANGE};
    for (const Type type : scalars) {
        const RPCArg arg{Scalar("x", type)};
        Sections top;
        top.Push(arg);
        EXPECT_TRUE(top.m_sections.empty()) << static_cast<int>(type);

        Sections member;
        member.Push(arg, 7, OuterType::OBJ);
        EXPECT_EQ(RowsOf(member),
                  (Rows{{"       " + arg.ToStringObj(false) + ",", arg.ToHelpDescription(true)}}));
        // The expected row above is built with ToStringObj itself, so this literal start checks
        // independently that the name is quoted and followed by a colon at the indent of seven.
        EXPECT_TRUE(member.m_sections[0].m_left.starts_with("       \"x\": ")) << static_cast<int>(type);

        Sections element;
        element.Push(arg, 7, OuterType::ARR);
        EXPECT_EQ(RowsOf(element),
                  (Rows{{"       " + arg.ToString(false) + ",", arg.ToHelpDescription(false)}}));
    }

    const RPCArg obj{"o", Type::OBJ, REQUIRED, "An object", {Scalar("s", Type::STR)}};
    const RPCArg keys{"k", Type::OBJ_USER_KEYS, REQUIRED, "User keys", {Scalar("s", Type::STR)}};
    const RPCArg arr{"a", Type::ARR, REQUIRED, "An array", {Scalar("s", Type::STR)}};
    // The three containers hold equal scalars, so row texts built from obj's serve for keys and
    // arr too. A container pushed at indent 5 puts its inner rows two deeper, at 7.
    const RPCArg& inner{obj.m_inner[0]};
    const std::string member_row{"       " + inner.ToStringObj(false) + ","};
    const std::string element_row{"       " + inner.ToString(false) + ","};
    struct Case
    {
        const RPCArg& arg;
        OuterType outer;
        Rows rows;
    };
    // At the top level a container opens with a bare bracket and no description, and closes
    // without a comma; nested, it has its description on the opening row and closes with a comma.
    // User-key objects and arrays add an ellipsis row, a plain object does not. The key is shown
    // only inside an object.
    const std::vector<Case> cases{
        {obj, OuterType::NONE, {{"     {", ""}, {member_row, inner.ToHelpDescription(true)}, {"     }", ""}}},
        {obj,
         OuterType::OBJ,
         {{"     \"o\": {", obj.ToHelpDescription(true)},
          {member_row, inner.ToHelpDescription(true)},
          {"     },", ""}}},
        {obj,
         OuterType::ARR,
         {{"     {", obj.ToHelpDescription(false)},
          {member_row, inner.ToHelpDescription(true)},
          {"     },", ""}}},
        {keys,
         OuterType::NONE,
         {{"     {", ""}, {member_row, inner.ToHelpDescription(true)}, {"       ...", ""}, {"     }", ""}}},
        {keys,
         OuterType::OBJ,
         {{"     \"k\": {", keys.ToHelpDescription(true)},
          {member_row, inner.ToHelpDescription(true)},
          {"       ...", ""},
          {"     },", ""}}},
        {keys,
         OuterType::ARR,
         {{"     {", keys.ToHelpDescription(false)},
          {member_row, inner.ToHelpDescription(true)},
          {"       ...", ""},
          {"     },", ""}}},
        {arr,
         OuterType::NONE,
         {{"     [", ""}, {element_row, inner.ToHelpDescription(false)}, {"       ...", ""}, {"     ]", ""}}},
        {arr,
         OuterType::OBJ,
         {{"     \"a\": [", arr.ToHelpDescription(true)},
          {element_row, inner.ToHelpDescription(false)},
          {"       ...", ""},
          {"     ],", ""}}},
        {arr,
         OuterType::ARR,
         {{"     [", arr.ToHelpDescription(false)},
          {element_row, inner.ToHelpDescription(false)},
          {"       ...", ""},
          {"     ],", ""}}},
    };
    for (const Case& c : cases) {
        Sections sections;
        sections.Push(c.arg, 5, c.outer);
        EXPECT_EQ(RowsOf(sections), c.rows) << c.arg.GetName() << " " << static_cast<int>(c.outer);
    }

    // Named parameters are a scalar to Push: nothing at the top level.
    const RPCArg named{"options", Type::OBJ_NAMED_PARAMS, REQUIRED, "", {Scalar("s", Type::STR)}};
    Sections top;
    top.Push(named);
    EXPECT_TRUE(top.m_sections.empty());
}

TEST(HelpSections, TypeTextsOfMembersAndWidth)
{
    RPCArgOptions opts;
    opts.type_text = {"\"address\"", "string"};
    const RPCArg typed{"dest", Type::STR, REQUIRED, "Where", opts};
    Sections sections;
    sections.Push(typed, 7, OuterType::OBJ);
    EXPECT_EQ(sections.m_sections.at(0).m_left, "       \"dest\": \"address\",");

    // An array inside an object member, and the width that only grows.
    const RPCArg outer{
        "o", Type::OBJ, REQUIRED, "", {RPCArg{"list", Type::ARR, REQUIRED, "", {Scalar("n", Type::NUM)}}}};
    Sections nested;
    size_t widest{0};
    nested.PushSection({"ab", ""});
    EXPECT_EQ(nested.m_max_pad, 2U);
    // Adds six rows after "ab": the opening brace, the list's opening, its element, the ellipsis
    // and two closing rows. The list's opening is the longest, 7 spaces and 9 characters, so the
    // width goes from 2 to 16.
    nested.Push(outer);
    for (const Section& s : nested.m_sections)
        widest = std::max(widest, s.m_left.size());
    EXPECT_EQ(nested.m_max_pad, widest);
    ASSERT_EQ(nested.m_sections.size(), 7U);
    EXPECT_EQ(nested.m_sections[2].m_left, "       \"list\": [");
    EXPECT_EQ(nested.m_sections[4].m_left, "         ...");
    EXPECT_EQ(nested.m_sections[5].m_left, "       ],");
    // The width is a maximum over the rows pushed so far, so an empty left text must not lower it.
    nested.PushSection({"", ""});
    EXPECT_EQ(nested.m_max_pad, widest);
}

} // namespace
