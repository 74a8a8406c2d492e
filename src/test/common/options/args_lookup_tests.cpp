/*
 * Checks how ArgsManager turns raw settings into text, flags, numbers, lists and paths, and which
 * source supplies the value. The tests fill the sources either through Parse, for the command
 * line, or by writing straight into m_store, for the settings file and the configuration sections,
 * and then read the option back through several typed getters. The fixture's registry is shared by
 * all steps of one test, so what an earlier step left in m_store or forced by program still
 * affects later readings. The last test covers how the same sources are logged, with secret values
 * masked.
 */
#include <common/options/args.h>

#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned int ANY{ArgsManager::ANY_VALUE};

// GoogleTest builds a new fixture for each test, so registrations and stored values do not leak
// from one test to the next.
class LookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        args.AddArg("-foo", "", ANY, OptionsCategory::OPTIONS);
        args.AddArg("-datadir=<dir>", "", ANY, OptionsCategory::OPTIONS);
        args.AddArg("-net", "", ANY | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::OPTIONS);
        args.AddArg("-rpcpassword=<pw>", "", ANY | ArgsManager::SENSITIVE_VALUE, OptionsCategory::RPC_SERVER);
        args.AddArg("-test=<option>", "", ANY, OptionsCategory::DEBUG_TEST);
    }

    // Each call replaces the words of the one before, but a value forced by the program survives
    // it. A failed ASSERT leaves only this helper, not the calling test.
    void Parse(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(args.Parse(words, error)) << error;
    }

    TestArgsManager args;
};

TEST_F(LookupTest, TypedValuesOfCommandLineForms)
{
    struct Case {
        std::vector<std::string> words;
        bool set;
        bool negated;
        // In the expected columns nullopt means the option is not set, which differs from being
        // set to empty text.
        std::optional<std::string> text;
        std::optional<bool> flag;
        std::optional<int> number;
    };
    // Flags and numbers come from the leading integer of the text: "yes" reads as 0 and false,
    // "12abc" as 12 and true. Empty text is the exception, being 0 as a number but true as a flag.
    // The last word wins, and negating with 0 is a double negation: -nofoo=0 reads as "1".
    const Case cases[] = {
        {{}, false, false, std::nullopt, std::nullopt, std::nullopt},
        {{"-foo"}, true, false, "", true, 0},
        {{"-foo="}, true, false, "", true, 0},
        {{"-foo=0"}, true, false, "0", false, 0},
        {{"-nofoo"}, true, true, "0", false, 0},
        {{"-nofoo=0"}, true, false, "1", true, 1},
        {{"-foo=yes"}, true, false, "yes", false, 0},
        {{"-foo= 1"}, true, false, " 1", true, 1},
        {{"-foo=12abc"}, true, false, "12abc", true, 12},
        {{"-foo=99999999999"}, true, false, "99999999999", true, std::numeric_limits<int>::max()},
        {{"-foo=a", "-foo=b"}, true, false, "b", false, 0},
        {{"-foo=1", "-nofoo"}, true, true, "0", false, 0},
        {{"-nofoo", "-foo=7"}, true, false, "7", true, 7},
    };
    for (const auto& c : cases) {
        Parse(c.words);
        const std::string label{c.words.empty() ? "<none>" : c.words.back()};
        EXPECT_EQ(args.IsOptionSet("-foo"), c.set) << label;
        EXPECT_EQ(args.IsOptionNegated("-foo"), c.negated) << label;
        EXPECT_EQ(args.GetStringOptionIfSet("-foo"), c.text) << label;
        EXPECT_EQ(args.GetStringOption("-foo", "def"), c.text.value_or("def")) << label;
        EXPECT_EQ(args.GetBoolOptionIfSet("-foo"), c.flag) << label;
        EXPECT_EQ(args.GetBoolOption("-foo", true), c.flag.value_or(true)) << label;
        EXPECT_EQ(args.GetIntOptionIfSet<int>("-foo"), c.number) << label;
        // The default -1 occurs nowhere in the table, so a fallback cannot pass for a parsed
        // number.
        EXPECT_EQ(args.GetIntOption<int>("-foo", -1), c.number.value_or(-1)) << label;
        // 99999999999 does not fit an int and saturates at its maximum, but it fits 64 bits and
        // must come back unchanged there.
        if (c.number != std::numeric_limits<int>::max()) {
            EXPECT_EQ(args.GetInt64Option("-foo", -1), c.number.value_or(-1)) << label;
        } else {
            EXPECT_EQ(args.GetInt64Option("-foo", -1), 99999999999) << label;
        }
    }
}

// A secret option negated, on the command line or as a settings file's
// true or false, means no secret is given: never the text "0" or "1", a
// password anyone would guess. Other options keep that reading.
TEST_F(LookupTest, ANegatedSecretReadsAsNoneGiven)
{
    const std::vector<std::vector<std::string>> negations{{"-norpcpassword"},
                                                          {"-norpcpassword=1"},
                                                          {"-norpcpassword=0"},
                                                          {"-rpcpassword=pw", "-norpcpassword"}};
    for (const auto& words : negations) {
        Parse(words);
        // An absent value and not an empty one is expected, so that the caller's default applies.
        EXPECT_EQ(args.GetStringOptionIfSet("-rpcpassword"), std::nullopt) << words.back();
        EXPECT_EQ(args.GetStringOption("-rpcpassword", ""), "") << words.back();
    }
    Parse({});
    for (const bool value : {false, true}) {
        // Names in m_store carry no leading dash, unlike those passed to the getters.
        args.m_store.rw_settings["rpcpassword"] = UniValue{value};
        EXPECT_EQ(args.GetStringOption("-rpcpassword", ""), "") << value;
    }
    args.m_store.rw_settings.clear();
    // A negation cancels only what came before it; a password given afterwards counts.
    Parse({"-norpcpassword", "-rpcpassword=pw"});
    EXPECT_EQ(args.GetStringOption("-rpcpassword", ""), "pw");
    Parse({"-nofoo"});
    EXPECT_EQ(args.GetStringOption("-foo", ""), "0");
}

TEST_F(LookupTest, StringLists)
{
    Parse({"-foo=a", "-foo=b"});
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"a", "b"}));
    Parse({"-nofoo"});
    EXPECT_TRUE(args.GetStringOptionList("-foo").empty());
    // The first -nofoo drops "a", "b" is added after it, and the double negation -nofoo=0 adds "1"
    // instead of clearing the list.
    Parse({"-foo=a", "-nofoo", "-foo=b", "-nofoo=0"});
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"b", "1"}));
    EXPECT_EQ(args.GetAllSettingValues("-foo").size(), 2U);
}

TEST_F(LookupTest, SettingsFileValuesOfOtherTypes)
{
    args.m_store.rw_settings["foo"] = UniValue{300};
    EXPECT_EQ(args.GetIntOption<int>("-foo", 0), 300);
    EXPECT_EQ(args.GetStringOption("-foo", ""), "300");
    try {
        // 300 is above the 255 that a uint8_t holds. The read has to throw, as a silent conversion
        // would give 44.
        args.GetIntOption<uint8_t>("-foo", 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
    // Numbers are converted to text on request, as shown above, but not to a flag or a list.
    EXPECT_THROW(args.GetBoolOption("-foo", false), UniValue::type_error);
    EXPECT_THROW(args.GetStringOptionList("-foo"), UniValue::type_error);

    // An array supplies one list entry per element, with true becoming "1". Reading it as a single
    // string is a type error, since no one element stands for the whole.
    UniValue list{UniValue::JARR};
    list.append(UniValue{"w1"});
    list.append(UniValue{true});
    args.m_store.rw_settings["foo"] = list;
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"w1", "1"}));
    EXPECT_THROW(args.GetStringOption("-foo", ""), UniValue::type_error);
}

TEST_F(LookupTest, NetworkOnlyOptions)
{
    // The empty section name stands for the part of the configuration file that belongs to no
    // network. The plain option foo is the control: it may be read from there whatever the
    // network.
    args.m_store.config_sections[""]["net"].emplace_back("default");
    args.m_store.config_sections[""]["foo"].emplace_back("default");
    // No network selected yet: the default section is already ignored.
    EXPECT_FALSE(args.IsOptionSet("-net"));
    EXPECT_EQ(args.GetStringOption("-foo", ""), "default");

    args.SelectNetworkSection("regtest");
    EXPECT_FALSE(args.IsOptionSet("-net"));
    EXPECT_TRUE(args.GetStringOptionList("-net").empty());
    EXPECT_TRUE(args.GetPersistentSetting("net").is_null());

    // For the main network the default section does apply to network-only options, unlike for
    // regtest just before.
    args.SelectNetworkSection("main");
    EXPECT_EQ(args.GetStringOption("-net", ""), "default");
    EXPECT_EQ(args.GetPersistentSetting("net").get_str(), "default");

    args.m_store.config_sections["regtest"]["net"].emplace_back("regtest");
    args.SelectNetworkSection("regtest");
    EXPECT_EQ(args.GetStringOption("-net", ""), "regtest");
    EXPECT_EQ(args.GetStringOptionList("-net"), (std::vector<std::string>{"regtest"}));

    // A negation in the default section still applies.
    args.m_store.config_sections["regtest"].erase("net");
    // A stored false is the form a negation takes, and it gets through for regtest where an
    // ordinary value of the default section is ignored.
    args.m_store.config_sections[""]["net"].emplace_back(false);
    EXPECT_TRUE(args.IsOptionNegated("-net"));
}

TEST_F(LookupTest, PersistentSettingSkipsProgramAndCommandLine)
{
    Parse({"-foo=cmd"});
    // Sets up three sources at once: the forced value hides the command line and the settings file
    // from the normal getter, while the persistent lookup passes over the first two.
    args.ForceSetOption("-foo", "forced");
    args.m_store.rw_settings["foo"] = UniValue{"file"};
    EXPECT_EQ(args.GetStringOption("-foo", ""), "forced");
    EXPECT_EQ(args.GetPersistentSetting("foo").get_str(), "file");
    // With the settings file empty, the persistent lookup falls back to the configuration file,
    // still ignoring "forced" and "cmd".
    args.m_store.rw_settings.clear();
    args.m_store.config_sections[""]["foo"].emplace_back("conf");
    EXPECT_EQ(args.GetPersistentSetting("foo").get_str(), "conf");
}

TEST_F(LookupTest, Paths)
{
    struct Case {
        std::vector<std::string> words;
        std::string path;
    };
    // Empty text falls back to the default, but a negation gives the empty path. Dots, doubled and
    // trailing slashes are resolved on the text alone, so /a/./b/../c// becomes /a/c without any
    // such folder existing. The last three rows are not valid UTF-8.
    const Case cases[] = {
        {{}, "/default"},
        {{"-datadir="}, "/default"},
        {{"-nodatadir"}, ""},
        {{"-datadir=/data/"}, "/data"},
        {{"-datadir=/data"}, "/data"},
        {{"-datadir=/a/./b/../c//"}, "/a/c"},
        {{"-datadir=rel/dir"}, "rel/dir"},
        {{"-datadir=/X/Y", "-datadir=/Z"}, "/Z"},
        // Text that names no path reads as the empty path instead of throwing.
        {{"-datadir=\xff"}, ""},
        {{"-datadir=/data/\xc0\xaf/"}, ""},
        {{"-datadir=/data/\xe2\x82"}, ""},
    };
    for (const auto& c : cases) {
        Parse(c.words);
        EXPECT_EQ(args.GetPathOption("-datadir", "/default").string(), c.path)
            << (c.words.empty() ? "<none>" : c.words.back());
    }
    Parse({});
    // Without a default argument an unset option gives the empty path.
    EXPECT_TRUE(args.GetPathOption("-datadir").empty());
}

TEST_F(LookupTest, TestOptions)
{
    ASSERT_EQ(TestOptionDocs.size(), 4U);
    EXPECT_EQ(TestOptionDocs[1], "addrman (use deterministic addrman)");
    // Repeated -test words add up instead of the last one winning, and names are compared with
    // regard to case.
    Parse({"-test=addrman", "-test=recycle"});
    EXPECT_TRUE(args.IsTestOptionEnabled("addrman"));
    EXPECT_TRUE(args.IsTestOptionEnabled("recycle"));
    EXPECT_FALSE(args.IsTestOptionEnabled("vip94"));
    EXPECT_FALSE(args.IsTestOptionEnabled("Addrman"));
}

TEST_F(LookupTest, ProgramValues)
{
    Parse({"-nofoo"});
    // A negation counts as a value the user gave, so the default is turned down and the option
    // stays negated.
    EXPECT_FALSE(args.SetDefaultOption("-foo", "x"));
    EXPECT_TRUE(args.IsOptionNegated("-foo"));

    Parse({});
    EXPECT_TRUE(args.SetDefaultOption("-foo", "first"));
    // The first default now counts as set, so a second one is refused and changes nothing.
    EXPECT_FALSE(args.SetDefaultOption("-foo", "second"));
    EXPECT_EQ(args.GetStringOption("-foo", ""), "first");
    args.ForceSetOption("-foo", "forced");
    EXPECT_EQ(args.GetStringOption("-foo", ""), "forced");
    Parse({"-foo=cmd"});
    EXPECT_EQ(args.GetStringOption("-foo", ""), "forced");
    // A forced value also replaces the whole list; the command line's entry is not appended to it.
    EXPECT_EQ(args.GetStringOptionList("-foo"), (std::vector<std::string>{"forced"}));

    // Flags are stored as the text "0" or "1". The name -other, used next, was never registered,
    // and setting a default for it works all the same.
    EXPECT_TRUE(args.SetDefaultBoolOption("-net", false));
    EXPECT_EQ(args.GetStringOption("-net", ""), "0");
    EXPECT_TRUE(args.SetDefaultBoolOption("-other", true));
    EXPECT_EQ(args.GetStringOption("-other", ""), "1");
}

TEST_F(LookupTest, LogArgs)
{
    // Both -foo words get a log line, although a lookup would see only the negation. The password
    // is placed in all three sources because each has to mask it.
    Parse({"-foo=cmd", "-rpcpassword=secret", "-nofoo"});
    args.m_store.config_sections[""]["foo"].emplace_back("a\"b");
    args.m_store.config_sections[""]["rpcpassword"].emplace_back("secret");
    // An unregistered name in the configuration file leaves no line in the expected log.
    args.m_store.config_sections[""]["unregistered"].emplace_back("x");
    args.m_store.config_sections["regtest"]["net"].emplace_back(false);
    args.m_store.rw_settings["rpcpassword"] = UniValue{"secret"};
    // Registered only here, so that "walet" below is one letter away from a known option and is
    // logged by name.
    args.AddArg("-wallet=<path>", "", ANY, OptionsCategory::OPTIONS);
    args.m_store.rw_settings["wallet"] = UniValue{"w"};
    // A member that names no option may be a mistyped secret's.
    args.m_store.rw_settings["walet"] = UniValue{"w"};
    // One that is no slip may be a password pasted as the name: named by
    // its length, as the warning that ignores it names it.
    args.m_store.rw_settings["rpcpasswordHorse7bat"] = UniValue{1};
    args.m_store.rw_settings["fallbackfeee"] = UniValue{1};

    LogCapture log;
    args.LogArgs();
    // The order is configuration file, settings file, command line, with names sorted within each
    // group. For unknown settings members the value is given by length only, and the quotes do not
    // count: "w" is one character.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Config file arg: foo=\"a\\\"b\"\n",
                               "Config file arg: rpcpassword=****\n",
                               "Config file arg: [regtest] net=false\n",
                               "Setting file arg: <12 characters> = <1 character>\n",
                               "Setting file arg: rpcpassword = ****\n",
                               "Setting file arg: <20 characters> = <1 character>\n",
                               "Setting file arg: walet = <1 character>\n",
                               "Setting file arg: wallet = \"w\"\n",
                               "Command-line arg: foo=\"cmd\"\n",
                               "Command-line arg: foo=false\n",
                               "Command-line arg: rpcpassword=****\n",
                           }));
}

} // namespace
