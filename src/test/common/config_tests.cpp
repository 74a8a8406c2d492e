/*
 * Feeds configuration text to ParseConfigOptions and checks its result, its error message, and the
 * option pairs and section records it collects. One table drives a parameterized test in which
 * both outputs start empty; a separate test starts with filled outputs to show that the parser
 * appends. Pairs and records are flattened to strings so that a table row stays readable.
 */
#include <common/config.h>

#include <gtest/gtest.h>

#include <list>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct SyntaxCase {
    const char* label;
    std::string text;
    bool ok;
    // The whole message, or empty when ok is true.
    std::string error;
    //! The pairs as "name=value" lines, one per pair.
    std::vector<std::string> pairs;
    //! The records as "name@line".
    std::vector<std::string> records;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.label; }

class ConfigSyntaxTest : public ::testing::TestWithParam<SyntaxCase>
{
};

TEST_P(ConfigSyntaxTest, Parse)
{
    const SyntaxCase& c{GetParam()};
    std::istringstream stream{c.text};
    std::string error;
    std::vector<std::pair<std::string, std::string>> options;
    std::list<ConfigSectionRecord> sections;
    // A failed parse does not end the test: the outputs are compared in that case too, so failing
    // rows also fix what was collected before the bad line.
    EXPECT_EQ(ParseConfigOptions(stream, "file.conf", error, options, sections), c.ok);
    EXPECT_EQ(error, c.error);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : options) pairs.push_back(name + "=" + value);
    EXPECT_EQ(pairs, c.pairs);
    std::vector<std::string> records;
    for (const auto& record : sections) {
        // The file name is not part of the flattened record, so it is compared here.
        EXPECT_EQ(record.file, "file.conf");
        records.push_back(record.name + "@" + std::to_string(record.line));
    }
    EXPECT_EQ(records, c.records);
}

// These three are the variable tails of the messages. DASH follows the offending line's text, and
// HINT is completed in the table with the suggested setting, as in "noconnect=1 instead".
const std::string DASH{", options in configuration file must be specified without leading -"};
const std::string HINT{", if you intended to specify a negated option, use "};
// Comes straight after the line number, without the text of the line, so the message does not
// repeat the password.
const std::string HASH{", using # in rpcpassword can be ambiguous and should be avoided"};

const SyntaxCase SYNTAX_CASES[] = {
    {"empty", "", true, "", {}, {}},
    {"blank and comments", "\n   \n# server=1\n\t# rpcpassword=x\n", true, "", {}, {}},
    {"simple", "server=1\n", true, "", {"server=1"}, {}},
    {"last line without feed", "a=1\nb=2", true, "", {"a=1", "b=2"}, {}},
    {"spaces and comment", "  dbcache = 450 # more cache\n", true, "", {"dbcache=450"}, {}},
    {"crlf", "a=1\r\nb=2\r\n", true, "", {"a=1", "b=2"}, {}},
    {"section header", "x=0\n[test]\nrpcport=5\n", true, "", {"x=0", "test.rpcport=5"}, {"test@2"}},
    {"header with spaces", "[ main ]\na=1\n", true, "", {" main .a=1"}, {" main @1"}},
    {"empty header", "[]\nname=1\n", true, "", {".name=1"}, {"@1"}},
    {"dotted name in default section", "main.rpcport=1\na.b.c=1\n", true, "", {"main.rpcport=1", "a.b.c=1"},
     {"main@1", "a.b@2"}},
    {"dotted name under header", "[main]\nx.y=1\nrpcport=2\n", true, "", {"main.x.y=1", "main.rpcport=2"},
     {"main@1", "main.x@2"}},
    {"empty name", "=5\n[s]\n=6\n", true, "", {"=5", "s.=6"}, {"s@2"}},
    {"empty value", "x=\n", true, "", {"x="}, {}},
    {"inner spaces", "a b = c d\n", true, "", {"a b=c d"}, {}},
    {"later equals", "a=b=c\n", true, "", {"a=b=c"}, {}},
    {"other control characters stay", "\va=1\f\n", true, "", {"\va=1\f"}, {}},
    {"rpcpassword without hash", "rpcpassword=secret\n", true, "", {"rpcpassword=secret"}, {}},
    {"byte-order mark stays", "\xEF\xBB\xBFserver=1\n", true, "", {"\xEF\xBB\xBFserver=1"}, {}},
    {"leading dash", "\n\n-server=1\n", false, "parse error on line 3: -server=1" + DASH, {}, {}},
    {"negation hint", "a=1\n\nnoconnect\n", false, "parse error on line 3: noconnect" + HINT + "noconnect=1 instead",
     {"a=1"}, {}},
    {"no alone", "no\n", false, "parse error on line 1: no" + HINT + "no=1 instead", {}, {}},
    {"n alone", "n\n", false, "parse error on line 1: n", {}, {}},
    {"unclosed header", "[main\n", false, "parse error on line 1: [main", {}, {}},
    {"error line is trimmed and cut", "  bad # comment=1\n", false, "parse error on line 1: bad", {}, {}},
    {"hash in password", "rpcpassword=ab#cd\n", false, "parse error on line 1" + HASH, {}, {}},
    {"trailing comment on password", "rpcpassword=abcd # note\n", false, "parse error on line 1" + HASH, {}, {}},
    {"password under header", "[main]\nrpcpassword=a#b\n", false, "parse error on line 2" + HASH, {}, {"main@1"}},
    {"prefixed password", "main.rpcpassword=a#\n", false, "parse error on line 1" + HASH, {}, {}},
    {"name containing rpcpassword", "xrpcpasswordy=1 #\n", false, "parse error on line 1" + HASH, {}, {}},
    {"stops at first bad line", "[s]\na=1\nbad\nb=2\n", false, "parse error on line 3: bad", {"s.a=1"}, {"s@1"}},
};

// The prefix makes these run as Lines/ConfigSyntaxTest, apart from the plain TEST of the same
// suite name below.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigSyntaxTest, ::testing::ValuesIn(SYNTAX_CASES));

TEST(ConfigSyntaxTest, AppendsToExistingOutputs)
{
    std::istringstream stream{"[n]\na=1\n"};
    std::string error;
    std::vector<std::pair<std::string, std::string>> options{{"old", "v"}};
    std::list<ConfigSectionRecord> sections{{"old", "other", 9}};
    ASSERT_TRUE(ParseConfigOptions(stream, "f", error, options, sections));
    EXPECT_EQ(options.size(), 2U);
    EXPECT_EQ(options.front().first, "old");
    // Fatal on purpose, since back() needs a list that is not empty.
    ASSERT_EQ(sections.size(), 2U);
    EXPECT_EQ(sections.back().name, "n");
    EXPECT_EQ(sections.back().file, "f");
    // Lines are counted from the start of this stream; the older record's 9 has no influence.
    EXPECT_EQ(sections.back().line, 1);
}

} // namespace
