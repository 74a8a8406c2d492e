/*
 * Turns key path text such as "m/0'/1h/2" into 32-bit steps and back, where a hardening mark sets
 * the top bit of a step. A table settles which texts are accepted. The other tests pin what a
 * failed parse leaves behind, how a bad step is worded and that formatted text parses back to the
 * same steps.
 */
#include <util/strings/keypath.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct PathCase {
    const char* text;
    std::optional<std::vector<uint32_t>> path; //!< nothing: the parse fails
};

// A ' or h adds 0x80000000 to its number, so 44' is 0x8000002C. The number must stay below 2^31
// with or without a mark, which is why 2147483648 fails. One trailing slash is accepted, but an
// empty step before a number is not.
const PathCase PATH_CASES[] = {
    {"", std::vector<uint32_t>{}},
    {"m", std::vector<uint32_t>{}},
    {"m/", std::vector<uint32_t>{}},
    {"m/0'/1h/2", std::vector<uint32_t>{0x80000000, 0x80000001, 2}},
    {"0'/1h/2", std::vector<uint32_t>{0x80000000, 0x80000001, 2}},
    {"m/0/", std::vector<uint32_t>{0}},
    {"m/2147483647h", std::vector<uint32_t>{0xFFFFFFFF}},
    {"m/2147483647", std::vector<uint32_t>{0x7FFFFFFF}},
    {"44'/0'/0'/0/5", std::vector<uint32_t>{0x8000002C, 0x80000000, 0x80000000, 0, 5}},
    {"m/m", std::nullopt},
    {"0/m", std::nullopt},
    {"m//0", std::nullopt},
    {"/0", std::nullopt},
    {"m/H", std::nullopt},
    {"m/0H", std::nullopt},
    {"m/-1", std::nullopt},
    {"m/+1", std::nullopt},
    {"m/ 1", std::nullopt},
    {"m/1 ", std::nullopt},
    {"m/2147483648", std::nullopt},
    {"m/4294967296", std::nullopt},
    {"m/0x10", std::nullopt},
    {"m/1''", std::nullopt},
    {"M/1", std::nullopt},
};

class KeyPathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(KeyPathParse, Parses)
{
    const auto& c = GetParam();
    std::vector<uint32_t> path;
    const bool ok = ParseKeyPath(c.text, path);
    ASSERT_EQ(ok, c.path.has_value()) << c.text;
    if (ok) {
        EXPECT_EQ(path, *c.path) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyPathParse, ::testing::ValuesIn(PATH_CASES));

TEST(KeyPath, ElementsBeforeFailureStay)
{
    // The parser appends and does not roll back: 7 stays in front, 1 and 2' are added, and x ends
    // the parse before 3 is read.
    std::vector<uint32_t> path{7};
    EXPECT_FALSE(ParseKeyPath("m/1/2'/x/3", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{7, 1, 0x80000002}));
}

TEST(KeyPath, ElementMessages)
{
    struct ElemCase {
        std::string text;
        std::string message;
    };
    // Text that does not fit a uint32 is quoted whole, mark included. A number that fits but
    // exceeds 2147483647 is reported as out of range, without its mark.
    const ElemCase cases[] = {
        {"", "Key path value '' is not valid"},
        {"h", "Key path value 'h' is not a valid uint32"},
        {"'", "Key path value ''' is not a valid uint32"},
        {"12a", "Key path value '12a' is not a valid uint32"},
        {"4294967296h", "Key path value '4294967296h' is not a valid uint32"},
        {"2147483648'", "Key path value 2147483648 is out of range"},
        {"4294967295", "Key path value 4294967295 is out of range"},
    };
    for (const auto& c : cases) {
        const auto r = ParseKeyPathElement(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(util::ResultErrorMessage(r).untranslated, c.message);
    }
    const auto ok = ParseKeyPathElement(std::string{"2147483647'"});
    ASSERT_TRUE(ok);
    // The number and its hardened flag come back separately, so the top bit is not yet set here.
    EXPECT_EQ(ok->first, 2147483647u);
    EXPECT_TRUE(ok->second);
    const auto plain = ParseKeyPathElement(std::string{"0"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, 0u);
    EXPECT_FALSE(plain->second);
}

TEST(KeyPath, Format)
{
    const std::vector<uint32_t> path{0x80000000, 1, 0xFFFFFFFF, 0x7FFFFFFF};
    EXPECT_EQ(FormatKeyPath(path, true), "/0'/1/2147483647'/2147483647");
    EXPECT_EQ(FormatKeyPath(path, false), "/0h/1/2147483647h/2147483647");
    EXPECT_EQ(FormatKeyPathWithRoot(path, true), "m/0'/1/2147483647'/2147483647");
    EXPECT_EQ(FormatKeyPath({}, true), "");
    EXPECT_EQ(FormatKeyPathWithRoot({}, false), "m");
    for (const bool apostrophe : {true, false}) {
        std::vector<uint32_t> back;
        ASSERT_TRUE(ParseKeyPath(FormatKeyPathWithRoot(path, apostrophe), back));
        EXPECT_EQ(back, path);
    }
}

TEST(KeyPath, HardenedStep)
{
    EXPECT_FALSE(KeyPathHasHardenedStep({}));
    EXPECT_FALSE(KeyPathHasHardenedStep({0, 1, 0x7FFFFFFF}));
    EXPECT_TRUE(KeyPathHasHardenedStep({0, 0x80000000}));
}

} // namespace
