// A word shaped like an option that begins with a secret option's name, or
// a slip of it, with more run in is shown by the name and the length of the
// rest, on the command line of the client and the node alike; a slip of an
// ordinary option stays named. An unknown configuration name is shown only
// when it is a slip of a known option's.
#include <common/options/secret_option_words.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/option_error_texts.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string PW{"Horse7Battery9Staple"};
const std::string B64{"q8Zr3VtK1mXw0PaLs9Hd2g=="};

std::string CommandLineError(const std::string& word)
{
    return option_error_texts::CommandLineError({word}, /*with_password=*/true);
}

std::string Chars(size_t count) { return "<" + std::to_string(count) + " characters>"; }

struct RunInCase
{
    std::string word;
    std::string shown;
};

} // namespace

TEST(SecretOptionWords, ASecretOptionsSlipWithItsValueRunInIsShownByLength)
{
    const std::vector<RunInCase> cases{
        {"-rpcpasword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"-rpcpaswrd" + PW, "-rpcpassword" + Chars(PW.size())},
        {"-rpcpaswd" + PW, "-rpcpasswd" + Chars(PW.size())},
        {"-rpcpw" + PW, "-rpcpw" + Chars(PW.size())},
        {"-pasword" + PW, "-password" + Chars(PW.size())},
        {"-rpcpin1234", "-rpcpin" + Chars(4)},
        {"-torpasword" + PW, "-torpassword" + Chars(PW.size())},
        {"-rpcauht" + PW, "-rpcauth" + Chars(PW.size())},
        // The value's first letter makes "stdinrpcpasH" one edit from the
        // name too: it is counted with the name, and nothing is shown.
        {"-stdinrpcpas" + PW, "-stdinrpcpass" + Chars(PW.size() - 1)},
        {"-walletpw" + PW, "-walletpw" + Chars(PW.size())},
        {"-RPCPASWORD" + PW, "-rpcpassword" + Chars(PW.size())},
        {"-RpcPasword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"-norpcpasword" + PW, "-norpcpassword" + Chars(PW.size())},
        {"--rpcpasword" + PW, "--rpcpassword" + Chars(PW.size())},
        // A Cyrillic "р" (two bytes) for the Latin "p".
        {"-rpc\xD1\x80"
         "assword" +
             PW,
         "-rpcpassword" + Chars(PW.size())},
        {"-rpcpasword:" + PW, "-rpcpassword" + Chars(PW.size() + 1)},
        {"-pw" + PW, "-pw" + Chars(PW.size())},
        // A password holding "=" run into the name: the "=" is the
        // password's, and nothing of it is shown.
        {"-rpcpass" + B64, "-rpcpass" + Chars(B64.size())},
        {"-rpcpasswd" + B64, "-rpcpasswd" + Chars(B64.size())},
        {"-passphrase" + B64, "-passphrase" + Chars(B64.size())},
        {"-rpcpwd" + B64, "-rpcpwd" + Chars(B64.size())},
        {"-password" + B64, "-password" + Chars(B64.size())},
        {"-rpcsecret" + B64, "-rpcsecret" + Chars(B64.size())},
        {"-norpcpass" + B64, "-norpcpass" + Chars(B64.size())},
    };
    for (const RunInCase& c : cases) {
        const std::string error{CommandLineError(c.word)};
        EXPECT_EQ(error, "Invalid parameter " + c.shown) << c.word;
        EXPECT_EQ(error.find("Horse7"), std::string::npos) << c.word;
        EXPECT_EQ(error.find("q8Zr"), std::string::npos) << c.word;
    }
}

// A value typed after a blank or ":" in an unknown word ("-a Zm9vYmFy=",
// "-rpcpv 7391Q8Z4") is shown by its length, the "=" of a base64 password
// ending it or not, and so is the rest of a short form of a secret option's
// name with one letter written for another ("-wallltpin7391Q8Z4"), on the
// command line and in a configuration line that begins with "-".
TEST(SecretOptionWords, AValueAfterABlankOrASlipOfAShortFormIsShownByLength)
{
    const std::vector<RunInCase> command_line{
        {"-waqletpin 7391Q8Z4", "-walletpin" + Chars(9)},
        {"-wallltpin7391Q8Z4", "-walletpin" + Chars(8)},
        {"-dalletpin:7391Q8Z4", "-walletpin" + Chars(9)},
        {"-rpcpvHorse7", "-rpcpw" + Chars(6)},
        {"-rpcpv 7391Q8Z4", "-rpcpw" + Chars(9)},
        {"-rppw:7391Q8Z4", "-rppw" + Chars(9)},
        {"-a Zm9vYmFyYmF6=", "-a" + Chars(14)},
        {"-foo:7391Q8Z4=", "-foo" + Chars(10)},
        {"-dbcache 7391Q8Z4=1", "-dbcache" + Chars(11)},
        {"-foo 7391Q8Z4", "-foo" + Chars(9)},
        {"--foo\t7391Q8Z4", "--foo" + Chars(9)},
        // An ideographic blank and a fullwidth colon read as their ASCII
        // (the length counts their three bytes).
        {"-foo\xE3\x80\x80"
         "7391Q8Z4",
         "-foo" + Chars(11)},
        {"-foo\xEF\xBC\x9A"
         "7391Q8Z4",
         "-foo" + Chars(11)},
        {"- 7391Q8Z4", "-" + Chars(9)},
        {"-main. 7391Q8Z4=1", "-main." + Chars(9) + "=" + "<1 character>"},
        // Any other character no option's name holds: a small colon, a
        // ratio sign, a fullwidth "=", a line separator, an "@" after two
        // network prefixes.
        {"-foo\xEF\xB9\x95"
         "7391Q8Z4",
         "-foo" + Chars(11)},
        {"-key\xE2\x88\xB6"
         "7391Q8Z4",
         "-key" + Chars(11)},
        {"-dbcache\xEF\xBC\x9D"
         "7391Q8Z4",
         "-dbcache" + Chars(11)},
        {"-foo\xE2\x80\xA8"
         "7391Q8Z4",
         "-foo" + Chars(11)},
        {"-regtest.regtest.wallepin@7391Q8Z4", "-regtest.regtest.wallepin" + Chars(9)},
    };
    for (const RunInCase& c : command_line) {
        const std::string error{CommandLineError(c.word)};
        EXPECT_EQ(error, "Invalid parameter " + c.shown) << c.word;
        EXPECT_EQ(error.find("7391Q"), std::string::npos) << c.word;
    }
    const std::string dash{", options in configuration file must be specified without leading -"};
    const std::vector<RunInCase> lines{
        {"-a Zm9vYmFyYmF6=", "-a" + Chars(14)},
        {"-foo:7391Q8Z4=", "-foo" + Chars(10)},
        {"-dbcache 7391Q8Z4=1", "-dbcache" + Chars(11)},
        {"-dbcache=7391Q8Z4", "-dbcache=" + Chars(8)},
        {"- Zm9vYmFyYmF6=1", Chars(14) + "=<1 character>"},
        // Any other character no option's name holds: a small colon, a
        // modifier letter colon.
        {"-foo\xEF\xB9\x95"
         "7391Q8Z4=",
         "-foo" + Chars(12)},
        {"-norpcuser\xCB\xB8"
         "7391Q8Z4=1",
         "-norpcuser" + Chars(12)},
    };
    for (const RunInCase& c : lines) {
        const std::string outcome{option_error_texts::ConfigOutcome(c.word + "\n", false, true)};
        EXPECT_EQ(outcome, "parse error on line 1: " + c.shown + dash) << c.word;
    }
}

TEST(SecretOptionWords, OrdinaryUnknownOptionsStayNamed)
{
    EXPECT_EQ(CommandLineError("-rpcconect"), "Invalid parameter -rpcconect");
    EXPECT_EQ(CommandLineError("-fallbackfeee=0.0002"), "Invalid parameter -fallbackfeee=<6 characters>");
    EXPECT_EQ(CommandLineError("-rpcpasword=hunter2"), "Invalid parameter -rpcpasword=<7 characters>");
    EXPECT_EQ(CommandLineError("-pinned"), "Invalid parameter -pinned");
    EXPECT_EQ(CommandLineError("-rpcportx"), "Invalid parameter -rpcportx");
    // One letter for another in a short form of a secret option's name
    // goes on as another option's slip.
    EXPECT_EQ(CommandLineError("-rpcbindx"), "Invalid parameter -rpcbindx");
    EXPECT_EQ(CommandLineError("-rpcpost=1"), "Invalid parameter -rpcpost=<1 character>");
    EXPECT_EQ(CommandLineError("-walletdirr=x"), "Invalid parameter -walletdirr=<1 character>");
}

// A name written before its "=" ends there: a slip of a secret option's
// name (a letter dropped, added, changed, or two swapped) is named as typed,
// as every other slip is, its value by length; a name that runs on past a
// slip still holds what may be the secret and is not shown.
TEST(SecretOptionWords, ASecretOptionsSlipBeforeItsEqualsSignIsNamed)
{
    const std::vector<RunInCase> cases{
        {"-rpcpasswrd=" + PW, "-rpcpasswrd=" + Chars(PW.size())},
        {"-rpcpassowrd=" + PW, "-rpcpassowrd=" + Chars(PW.size())},
        {"-rpcpasssword=" + PW, "-rpcpasssword=" + Chars(PW.size())},
        {"-rpcpassward=" + PW, "-rpcpassward=" + Chars(PW.size())},
        {"-walletpasswrd=" + PW, "-walletpasswrd=" + Chars(PW.size())},
        {"-torpasswrd=" + PW, "-torpasswrd=" + Chars(PW.size())},
        {"-norpcpasswrd=" + PW, "-norpcpasswrd=" + Chars(PW.size())},
        {"--rpcpasswrd=" + PW, "--rpcpasswrd=" + Chars(PW.size())},
        {"-RPCPASSWRD=" + PW, "-RPCPASSWRD=" + Chars(PW.size())},
        {"-rpcpasswrd=", "-rpcpasswrd="},
        // More than a slip run into the name, before an "=" of its own.
        {"-rpcpasswordHorse7=1", "-rpcpassword" + Chars(8)},
        {"-rpcpaswrdHorse7=1", "-rpcpassword" + Chars(8)},
        {"-rpcpassHorse7=1", "-rpcpass" + Chars(8)},
        {"-walletpasswrdHorse7=1", "-walletpass" + Chars(11)},
        {"-rpcpass" + B64, "-rpcpass" + Chars(B64.size())},
    };
    for (const RunInCase& c : cases) {
        const std::string error{CommandLineError(c.word)};
        EXPECT_EQ(error, "Invalid parameter " + c.shown) << c.word;
        EXPECT_EQ(error.find("Horse7"), std::string::npos) << c.word;
        EXPECT_EQ(error.find("q8Zr"), std::string::npos) << c.word;
    }
    // The judge reads the whole name as the slip: its name ends at the "=".
    const auto start{ReadSecretOptionStart("-rpcpasswrd=" + PW)};
    ASSERT_TRUE(start);
    EXPECT_EQ(start->shown_name, "-rpcpassword");
    EXPECT_EQ(start->name_size, std::string{"-rpcpasswrd"}.size());
    EXPECT_FALSE(start->exact);
}

TEST(SecretOptionWords, TheJudgeReadsOnlyNamesRunIntoMore)
{
    EXPECT_FALSE(ReadSecretOptionStart("-rpcpassword"));
    EXPECT_FALSE(ReadSecretOptionStart("-rpcpasword"));
    EXPECT_FALSE(ReadSecretOptionStart("rpcpasswordx"));
    EXPECT_FALSE(ReadSecretOptionStart("-savings"));
    EXPECT_FALSE(ReadSecretOptionStart("-5"));
    EXPECT_FALSE(ReadSecretOptionStart("-0.1"));
    EXPECT_FALSE(ReadSecretOptionStart("-passive"));
    const auto start{ReadSecretOptionStart("-rpcpass=" + PW)};
    ASSERT_TRUE(start);
    EXPECT_EQ(start->shown_name, "-rpcpass");
    EXPECT_EQ(ShownSecretOptionWord("-rpcpass=" + PW, *start), "-rpcpass" + Chars(PW.size() + 1));
}

TEST(SecretOptionWords, AnUnknownConfigurationNameIsShownOnlyAsASlip)
{
    using option_error_texts::ConfigOutcome;
    // A wrapped paste: the password on a line of its own.
    const std::string wrapped{ConfigOutcome("dbcache=4\nrpcpassword=\n" + B64 + "\n", true, true)};
    EXPECT_EQ(wrapped, "[warning] Ignoring unknown configuration value " + Chars(22) +
                           " on line 3 of \"zarnock.conf\"\n");
    EXPECT_EQ(ConfigOutcome("[regtest]\n" + B64 + "\n", true, true),
              "[warning] Ignoring unknown configuration value regtest." + Chars(22) +
                  " on line 2 of \"zarnock.conf\"\n");
    EXPECT_EQ(ConfigOutcome("Horse7=Battery9Staple\n", true, true),
              "[warning] Ignoring unknown configuration value " + Chars(6) +
                  " on line 1 of \"zarnock.conf\"\n");
    for (const std::string& line :
         {"password " + B64, "rpcpasswd " + B64, "pw " + B64, "secret " + B64, "Password: " + B64}) {
        const std::string outcome{ConfigOutcome(line + "\n", true, true)};
        EXPECT_EQ(outcome.find("q8Zr"), std::string::npos) << line;
        EXPECT_NE(outcome.find("on line 1 of \"zarnock.conf\""), std::string::npos) << line;
    }
    // A slip of a secret option's name before its "=" is named; more run
    // into the name is not.
    for (const std::string name : {"rpcpasswrd", "rpcpassowrd", "rpcpasssword", "rpcpassward"}) {
        EXPECT_EQ(ConfigOutcome("[regtest]\n" + name + "=" + PW + "\n", true, true),
                  "[warning] Ignoring unknown configuration value regtest." + name +
                      " on line 2 of \"zarnock.conf\"\n");
    }
    EXPECT_EQ(ConfigOutcome("rpcpasswordHorse7=1\n", true, true),
              "[warning] Ignoring unknown configuration value " + Chars(17) +
                  " on line 1 of \"zarnock.conf\"\n");
    EXPECT_EQ(ConfigOutcome("rpcpaswrdHorse7=1\n", true, true),
              "[warning] Ignoring unknown configuration value " + Chars(15) +
                  " on line 1 of \"zarnock.conf\"\n");
    EXPECT_EQ(ConfigOutcome("fallbackfeee=1\n", true, true),
              "[warning] Ignoring unknown configuration value fallbackfeee on line 1 of \"zarnock.conf\"\n");
    EXPECT_EQ(
        ConfigOutcome("[regtest]\ndbcach=1\n", true, true),
        "[warning] Ignoring unknown configuration value regtest.dbcach on line 2 of \"zarnock.conf\"\n");
    EXPECT_EQ(ConfigOutcome(B64 + "\n", false, true),
              "Invalid configuration value " + Chars(22) + " on line 1 of \"zarnock.conf\"");
    // A secret option's name with the password's first letters run in, its
    // "=" left out, where the password's own "=" parts the line: the
    // letters before that "=" are the password's, so the name is not shown.
    for (const std::string line :
         {"rpcpasswordQ7==", "torpasswordX7=1", "rpcpasswordd=x", "norpcpasswordQ7=1"}) {
        const std::string name{line.substr(0, line.find('='))};
        EXPECT_EQ(ConfigOutcome(line + "\n", true, true), "[warning] Ignoring unknown configuration value " +
                                                              Chars(name.size()) +
                                                              " on line 1 of \"zarnock.conf\"\n")
            << line;
    }
}

// A value after "=" that starts with a byte order mark (a password pasted
// from a file an editor marked) is read without it, as a line is.
TEST(SecretOptionWords, AMarkAfterTheEqualsSignOfAConfigurationLineIsDropped)
{
    TestArgsManager args;
    option_error_texts::RegisterOptions(args, /*with_password=*/true);
    std::istringstream stream{"rpcpassword=\xEF\xBB\xBFHorse7\n"};
    std::string error;
    ASSERT_TRUE(args.ReadConfigStream(stream, "zarnock.conf", error, true)) << error;
    EXPECT_EQ(args.GetStringOption("-rpcpassword", ""), "Horse7");
}

// A word's start is read as a reader sees it: "/" and every dash as "-",
// blanks, quotes and invisible characters before it left out, a network's
// prefix skipped, and a short word's slip read at one edit.
TEST(SecretOptionWords, AStartThatReadsAsAnOptionsIsJudged)
{
    const std::vector<RunInCase> cases{
        {"/rpcpassword" + PW, "/rpcpassword" + Chars(PW.size())},
        {"\xE2\x80\x93rpcpassword" + PW, "\xE2\x80\x93rpcpassword" + Chars(PW.size())},
        {"\xE2\x80\x94rpcpassword" + PW, "\xE2\x80\x94rpcpassword" + Chars(PW.size())},
        {"\xE2\x88\x92rpcpassword" + PW, "\xE2\x88\x92rpcpassword" + Chars(PW.size())},
        {"\xEF\xBC\x8Drpcpassword" + PW, "\xEF\xBC\x8Drpcpassword" + Chars(PW.size())},
        {"\xE2\x80\x90rpcpassword" + PW, "\xE2\x80\x90rpcpassword" + Chars(PW.size())},
        {" -rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\t-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\xC2\xA0-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\xEF\xBB\xBF-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\xE2\x80\x8B-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"'-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\"-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"\\-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"=-rpcpassword" + PW, "-rpcpassword" + Chars(PW.size())},
        {"-rpcpas" + PW, "-rpcpass" + Chars(PW.size())},
        {"-rpcpi=" + PW, "-rpcpin" + Chars(PW.size() + 1)},
        {"-torpas" + PW, "-torpass" + Chars(PW.size())},
        {"-walletpas:" + PW, "-walletpass" + Chars(PW.size() + 1)},
        {"-WALLETPI=" + PW, "-walletpin" + Chars(PW.size() + 1)},
        {"-stdinpas" + PW, "-stdinpass" + Chars(PW.size())},
        {"-rpcpsw" + PW, "-rpcpw" + Chars(PW.size())},
        {"/rpcpas" + PW, "/rpcpass" + Chars(PW.size())},
        {"-regtest.rpcpasword" + PW, "-regtest.rpcpassword" + Chars(PW.size())},
        {"-main.rpcpasword:" + PW, "-main.rpcpassword" + Chars(PW.size() + 1)},
        {"-regtest.rpcpassword=" + PW, "-regtest.rpcpassword" + Chars(PW.size() + 1)},
        {"-Testnet4.rpcpass" + B64, "-testnet4.rpcpass" + Chars(B64.size())},
    };
    for (const RunInCase& c : cases) {
        const auto start{ReadSecretOptionStart(c.word)};
        ASSERT_TRUE(start) << c.word;
        EXPECT_EQ(ShownSecretOptionWord(c.word, *start), c.shown) << c.word;
    }
    // On the command line a slip is named, its value shown by length.
    for (const std::string& word : {"-rpcpas" + PW, "-regtest.rpcpasword" + PW, "-walletpi" + PW}) {
        const std::string error{CommandLineError(word)};
        EXPECT_EQ(error.find("Horse7"), std::string::npos) << error;
    }
}

TEST(SecretOptionWords, OrdinaryWordsStaySendable)
{
    for (const std::string_view word :
         {"-1", "-0.5", "/home/user/x", "/home/user/rpcpassword.txt", "\xE2\x80\x93savings", "'savings'",
          "password1", "\"hello world\"", "-rpcbind=127.0.0.1", "-rpcport=23001", "-walletdir=/tmp/w",
          "-rpcid", "-regtest", "-regtest.dbcache=4", "-pinned", " -5",
          "\xE2\x88\x92"
          "5",
          "-torcontrol=1"}) {
        EXPECT_FALSE(ReadSecretOptionStart(word)) << word;
    }
}

// A configuration line that begins with "-" holding a secret option's
// name shows the name and the length of the rest.
TEST(SecretOptionWords, AConfigurationLineWithALeadingDashShowsNoSecret)
{
    using option_error_texts::ConfigOutcome;
    for (const std::string& line : {"-rpcpassword " + B64, "-rpcpassword:" + B64, "--rpcpassword: " + B64,
                                    "-password " + B64, "-rpcauth " + B64}) {
        const std::string outcome{ConfigOutcome("dbcache=4\n\n" + line + "\n", false, true)};
        EXPECT_NE(outcome.find("parse error on line 3: -"), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("must be specified without leading -"), std::string::npos) << outcome;
        EXPECT_EQ(outcome.find("q8Zr"), std::string::npos) << outcome;
    }
    EXPECT_EQ(ConfigOutcome("-rpcpassword " + B64 + "\n", false, true),
              "parse error on line 1: -rpcpassword" + Chars(B64.size() + 1) +
                  ", options in configuration file must be specified without leading -");
}
