// An unknown option of the client, as its "Invalid parameter" error shows
// it: the word is judged whole by the key check and the check for a
// passphrase named in it before any of it is shown, since the "=" that cuts
// the name from the value may stand in the middle of a pasted key. A plain
// mistyped option is still named.
#include <cli/init/clientinit.h>
#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class UnknownOptionWords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterClientOptions(m_args);
        m_args.SetOptionValueCheck(KeyInOptionValueRefusal);
    }

    //! The error of parsing `words`, or empty when they are read.
    std::string CommandLineError(const std::vector<std::string>& words)
    {
        std::string error;
        return m_args.Parse(words, error) ? std::string{} : error;
    }

    TestArgsManager m_args;
};

TEST_F(UnknownOptionWords, AKeyCutByTheEqualsSignShowsNothingOfIt)
{
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        std::vector<std::pair<std::string, std::string>> outcomes;
        // The "=" at every place of the key: each name before it is short
        // enough to pass as a word, and none may be shown.
        for (size_t cut{1}; cut < k.size(); ++cut) {
            const std::string name{k.substr(0, cut)}, value{k.substr(cut)};
            outcomes.emplace_back(CommandLineError({"-" + name + "=" + value}),
                                  "Invalid parameter -" + NameByLength(name) + "=" + NameByLength(value));
            outcomes.emplace_back(CommandLineError({"--" + name + "=" + value}),
                                  "Invalid parameter --" + NameByLength(name) + "=" + NameByLength(value));
        }
        // The key after a word, or parted by a blank, a dash or a colon.
        for (const std::string& typed : {"-key:" + k, "-key " + k, "-" + k.substr(0, 20) + "-" + k.substr(20),
                                         "-" + k.substr(0, 25) + ":" + k.substr(25)}) {
            const std::string name{typed.substr(1)};
            outcomes.emplace_back(CommandLineError({typed}), "Invalid parameter -" + NameByLength(name));
        }
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, k), "");
        for (const auto& [outcome, expected] : outcomes) {
            EXPECT_EQ(test::LeakedPiece(outcome, k, 4), "") << outcome;
        }
    }
}

TEST_F(UnknownOptionWords, APassphraseNamedInTheWordShowsNothingOfIt)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-password:Horse7Battery", "Invalid parameter -<22 characters>"},
        {"-pin 4711", "Invalid parameter -<8 characters>"},
        {"--my passphrase is Horse7", "Invalid parameter --<23 characters>"},
        {"-P-I-N:4711", "Invalid parameter -<10 characters>"},
        {"-password:Horse7=1", "Invalid parameter -<15 characters>=<1 character>"},
        // A secret option with its "=" forgotten: the rest is its value.
        {"-rpcpasswordHorse7Battery9Staple", "Invalid parameter -rpcpassword<20 characters>"},
        {"--rpcpasswordHorse7Battery9Staple", "Invalid parameter --rpcpassword<20 characters>"},
        {"-RPCPASSWORDHorse7", "Invalid parameter -rpcpassword<6 characters>"},
        {"/rpcpasswordHorse7", "Invalid parameter /rpcpassword<6 characters>"},
        {"-rpcpasswordHorse7=1", "Invalid parameter -rpcpassword<8 characters>"},
        // A near spelling of one, or another word for a secret, run into
        // its value: shown by length.
        {"-rpcpasswdHorse7Battery9Staple", "Invalid parameter -<29 characters>"},
        {"-rpcpassHorse7", "Invalid parameter -<13 characters>"},
        {"-rpcpwdHorse7", "Invalid parameter -<12 characters>"},
        {"-passwordHorse7", "Invalid parameter -<14 characters>"},
        {"-torpasswordHorse7", "Invalid parameter -<17 characters>"},
        {"-rpcauthuser:salt", "Invalid parameter -<16 characters>"},
        {"---rpcpasswordHorse7", "Invalid parameter --<18 characters>"},
        // With its "=" the mistyped name is shown.
        {"-rpcpasswd=Horse7", "Invalid parameter -rpcpasswd=<6 characters>"},
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(CommandLineError({typed}), expected) << typed;
    }
}

TEST_F(UnknownOptionWords, APlainMistypedOptionIsNamed)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-rpcpasword=x", "Invalid parameter -rpcpasword=<1 character>"},
        {"-rpcpasword=Horse7Battery9Staple", "Invalid parameter -rpcpasword=<20 characters>"},
        // A slip of a secret option's name before its "=" (a letter dropped,
        // two swapped) is the name the user typed.
        {"-rpcpasswrd=Horse7", "Invalid parameter -rpcpasswrd=<6 characters>"},
        {"-rpcpassowrd=Horse7", "Invalid parameter -rpcpassowrd=<6 characters>"},
        {"-walletpasswrd=Horse7", "Invalid parameter -walletpasswrd=<6 characters>"},
        {"--rpcconect=127.0.0.1", "Invalid parameter --rpcconect=<9 characters>"},
        {"-rpcwalet", "Invalid parameter -rpcwalet"},
        {"-password", "Invalid parameter -password"},
        {"-stdinwalletpasphrase", "Invalid parameter -stdinwalletpasphrase"},
        {"-rpcpasswd", "Invalid parameter -rpcpasswd"},
        // The same slips typed alone: a short word for a secret ("rpcpass")
        // with the slip's own letters after it is the slip, named.
        {"-rpcpasswrd", "Invalid parameter -rpcpasswrd"},
        {"-rpcpassowrd", "Invalid parameter -rpcpassowrd"},
        {"--rpcpasswrd", "Invalid parameter --rpcpasswrd"},
        // A slip of the whole name with a letter run in is still read as
        // the name and a value.
        {"-rpcpaswordX", "Invalid parameter -rpcpassword<1 character>"},
        // A slip that is longer than the name or two edits off may end in
        // the password's first letters: cut after the name, with its "="
        // too.
        {"-rpcpassworQz", "Invalid parameter -rpcpass<5 characters>"},
        {"--rpcpassworQz", "Invalid parameter --rpcpass<5 characters>"},
        {"-rpcpassworQz=", "Invalid parameter -rpcpassword<1 character>"},
        {"-rpcpasswrdQ", "Invalid parameter -rpcpass<4 characters>"},
        {"-rpcpassowrdQ", "Invalid parameter -rpcpass<5 characters>"},
        {"-rpcpaswrd=Horse7", "Invalid parameter -rpcpassword<7 characters>"},
        // Within one edit and no longer, or longer by a letter inside it:
        // named, with its "=" or alone.
        {"-rpcpassworQ", "Invalid parameter -rpcpassworQ"},
        {"-rpcpasssword", "Invalid parameter -rpcpasssword"},
        // The client has no -torpassword: a name holding "pass" near none
        // of its options is named by its length.
        {"-torpasswrd", "Invalid parameter -<10 characters>"},
        {"-torpasswrdQ", "Invalid parameter -<11 characters>"},
        {"-rpcpassword2=x", "Invalid parameter -rpcpassword<3 characters>"},
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(CommandLineError({typed}), expected) << typed;
    }
    // A key wholly in the value of a plain name: the name is named.
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        EXPECT_EQ(CommandLineError({"-unknown=" + key.text}),
                  "Invalid parameter -unknown=" + NameByLength(key.text))
            << key.name;
    }
}

} // namespace
