/*
 * Checks how rows of left and right text are laid out as two aligned columns. PushSection stores a
 * row and raises the maximum left width, and ToString then pads by that maximum plus four, so the
 * width is only right once all rows are in. Parameterised cases compare whole outputs, while the
 * separate tests look at the stored state, at rows added directly and at the error for a newline
 * in the left text.
 */
#include <common/texts/rpc_sections.h>

#include <util/base/check.h>

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

struct LayoutCase {
    const char* name;
    std::vector<Section> rows;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SectionsLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(SectionsLayout, ToString)
{
    Sections sections;
    for (const Section& row : GetParam().rows) sections.PushSection(row);
    EXPECT_EQ(sections.ToString(), GetParam().expected);
}

// The last argument turns each case name into a test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, SectionsLayout,
    ::testing::Values(
        LayoutCase{"NoRows", {}, ""},
        // The widest left text has 5 characters: every right column starts at column 9.
        LayoutCase{"RightColumnAfterWidestPlusFour",
                   {{"abcde", "first"}, {"a", "second"}, {"abc", "third"}},
                   "abcde    first\n"
                   "a        second\n"
                   "abc      third\n"},
        LayoutCase{"EmptyRightIsLeftAloneUnpadded",
                   {{"{", ""}, {"\"key\"", "text"}, {"}", ""}},
                   "{\n"
                   "\"key\"    text\n"
                   "}\n"},
        LayoutCase{"ContinuationLinesDropLeadingSpaces",
                   {{"a", "one\n   two\n three"}},
                   "a    one\n"
                   "     two\n"
                   "     three\n"},
        LayoutCase{"TrailingNewlineLeavesPadLine", {{"a", "one\n"}}, "a    one\n     \n"},
        LayoutCase{"TrailingSpacesAfterNewlineLeavePadLine", {{"a", "one\n   "}}, "a    one\n     \n"},
        // An empty line inside keeps the pad line; the line after it follows
        // the second newline without the pad.
        LayoutCase{"EmptyLineInside", {{"a", "one\n\ntwo"}}, "a    one\n     \ntwo\n"},
        LayoutCase{"EmptyLeftIsPadded", {{"", "x"}, {"ab", "y"}}, "      x\nab    y\n"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string{info.param.name}; });

TEST(Sections, PushSectionRaisesMaximumOnly)
{
    Sections sections;
    sections.PushSection({"abcd", "x"});
    sections.PushSection({"ab", "y"});
    EXPECT_EQ(sections.m_max_pad, 4u);
    // An empty right text still counts towards the width, so the maximum goes from 4 to 7.
    sections.PushSection({"abcdefg", ""});
    EXPECT_EQ(sections.m_max_pad, 7u);
    ASSERT_EQ(sections.m_sections.size(), 3u);
    EXPECT_EQ(sections.m_sections[1].m_left, "ab");
    EXPECT_EQ(sections.m_sections[1].m_right, "y");
}

TEST(Sections, LeftTextLongerThanPadIsCut)
{
    // Only reachable when rows bypass PushSection.
    Sections sections;
    // With a maximum of 1 the left column is 1 + 4 = 5 characters wide, so "abcdefgh" is cut to
    // "abcde" and "r" follows without a gap.
    sections.m_sections.push_back({"abcdefgh", "r"});
    sections.m_max_pad = 1;
    EXPECT_EQ(sections.ToString(), "abcder\n");
}

TEST(Sections, NewlineInLeftTextIsNonFatalError)
{
    Sections sections;
    sections.PushSection({"fine", "x"});
    // PushSection accepts the newline; the check fires only in ToString, which is why only that
    // call is inside the try block.
    sections.PushSection({"bad\nleft", "y"});
    try {
        (void)sections.ToString();
        FAIL() << "no error raised";
    } catch (const NonFatalCheckError& e) {
        const std::string what = e.what();
        // A result of 0 from rfind with start position 0 means that the message begins with this
        // text.
        EXPECT_EQ(what.rfind("Internal bug detected: s.m_left.find('\\n') == std::string::npos\n", 0), 0u) << what;
        EXPECT_NE(what.find("(std::string Sections::ToString() const)"), std::string::npos) << what;
    }
}

} // namespace
