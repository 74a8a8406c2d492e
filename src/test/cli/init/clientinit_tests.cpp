// The client's refusal of a private key pasted into one of its options, on
// the command line or in its configuration file: its errors show option
// values (a host it could not reach, a file it could not open) and it sends
// some to the node (-rpcwallet, -rpcid), so a key is refused as the value is
// read, naming the option and nothing of the key. Ordinary values and the
// password are read as given.
#include <cli/init/clientinit.h>
#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

//! The options whose values the client shows or sends.
const std::vector<std::string> SHOWN_OPTIONS{
    "rpcconnect", "conf",    "rpccookiefile",  "rpcwallet",        "rpcid", "datadir",
    "rpcport",    "rpcuser", "rpcwaittimeout", "rpcclienttimeout", "color", "chain"};

//! The way the refusal begins for `option` given on the command line.
std::string CommandLineRefusal(const std::string& option)
{
    return "The value of the option -" + option +
           " holds a private key, which no option of zarnock-cli takes; "
           "the value is not shown, and nothing was read or sent. Remove the key from -" +
           option + ":";
}

class ClientOptionValues : public ::testing::Test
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

    //! The error of reading `text` as the configuration file, or empty.
    std::string ConfigError(const std::string& text)
    {
        std::istringstream stream{text};
        std::string error;
        return m_args.ReadConfigStream(stream, "zarnock.conf", error, /*ignore_invalid_keys=*/true)
                   ? std::string{}
                   : error;
    }

    TestArgsManager m_args;
};

TEST_F(ClientOptionValues, KeyOnTheCommandLineIsRefusedByTheOptionsName)
{
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        for (const std::string& option : SHOWN_OPTIONS) {
            // The key as the whole value, with a port or a path around it,
            // after a negation, and in any case and dashes of the name.
            for (const auto& [typed, value] :
                 std::vector<std::pair<std::string, std::string>>{{"-" + option, key.text},
                                                                  {"--" + option, key.text + ":18443"},
                                                                  {"-" + option, "/tmp/" + key.text + "/x"},
                                                                  {"-no" + option, key.text},
                                                                  {"/" + option, " " + key.text}}) {
                SCOPED_TRACE(key.name + " " + typed + "=" + value);
                const std::string error{CommandLineError({"-regtest", typed + "=" + value, "getblockcount"})};
                EXPECT_TRUE(error.starts_with(CommandLineRefusal(option))) << error;
                EXPECT_EQ(test::LeakedPiece(error, key.text), "") << error;
                EXPECT_EQ(m_args.CommandLineJson(), R"({"regtest":[""]})");
            }
        }
    }
}

TEST_F(ClientOptionValues, KeyInTheConfigurationFileIsRefusedByItsLine)
{
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        for (const auto& [line, option] : std::vector<std::pair<std::string, std::string>>{
                 {"rpcwallet=" + key.text, "rpcwallet"},
                 {"[regtest]\nrpcconnect=" + key.text + ":1", "rpcconnect"},
                 {"regtest.rpcid=" + key.text, "rpcid"},
                 {"[main]\nrpcuser=" + key.text, "rpcuser"}}) {
            SCOPED_TRACE(key.name + " " + option);
            const std::string error{ConfigError("datadir=/tmp\n" + line + "\n")};
            EXPECT_TRUE(error.starts_with("The value of the option " + option + "= holds a private key"))
                << error;
            EXPECT_NE(error.find("Remove the key from the " + option + "= line of the configuration file:"),
                      std::string::npos)
                << error;
            EXPECT_EQ(test::LeakedPiece(error, key.text), "") << error;
        }
    }
}

TEST_F(ClientOptionValues, OrdinaryValuesAndThePasswordAreReadAsGiven)
{
    const test::PrivateKeyText key{test::EncodedPrivateKeyTexts().front()};
    // A password may be any text, a key's too: it is neither shown nor sent
    // as text.
    // Base58 text of a key's length that is none (no checksum) is an
    // ordinary id.
    const std::string base58_id{"mnWq8yJ5LgCvXyUwSUvTuBuScYJUa2bfLQmnWq8yJ5LgCvXyUwSU"};
    EXPECT_EQ(CommandLineError({"-rpcconnect=node.example:18443", "-rpcwallet=wället кошелёк 名前",
                                "-rpcid=" + base58_id, "-rpccookiefile=/tmp/a b/.cookie",
                                "-conf=../zarnock.conf", "-rpcport=18443", "-rpcpassword=" + key.text}),
              "");
    EXPECT_EQ(m_args.GetStringOption("-rpcpassword", ""), key.text);
    EXPECT_EQ(m_args.GetStringOption("-rpcwallet", ""), "wället кошелёк 名前");
    EXPECT_EQ(m_args.GetStringOption("-rpcid", ""), base58_id);
    EXPECT_EQ(ConfigError("rpcwallet=w1\nrpcuser=alice\nrpcpassword=" + key.text + "\n"), "");
    EXPECT_EQ(KeyInOptionValueRefusal("rpcpassword", ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE,
                                      key.text, /*in_config_file=*/false),
              std::nullopt);
}

} // namespace
