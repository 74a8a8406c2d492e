// The client's refusal of a port that is no number: the option's text is its
// user's, and a private key pasted into -rpcport or after -rpcconnect's colon
// must not reach the error, which goes to the screen and to whatever records
// it. The refusal comes before anything is sent, so no node is needed.
#include <cli/handlers/handlers.h>
#include <cli/rpc/callrpc.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <test/fixtures/private_key_texts.h>

#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

class ClientPortOptions : public ::testing::Test
{
protected:
    void SetUp() override { SelectBaseChainParams(ChainType::Regtest); }
    void TearDown() override { gArgs.ClearOptions(); }

    //! The error of one call with `option` set to `value` (after a reset of
    //! both port options), or "no error".
    static std::string ErrorWith(const std::string& option, const std::string& value)
    {
        gArgs.ClearOptions();
        gArgs.ForceSetOption(option, value);
        DefaultRequestHandler handler;
        try {
            CallRPCServer(handler, "getblockcount", {}, std::nullopt);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(ClientPortOptions, ShortValuesReadAsGiven)
{
    EXPECT_EQ(ErrorWith("-rpcport", "0"), "Invalid port provided in -rpcport: 0");
    EXPECT_EQ(ErrorWith("-rpcport", "65536"), "Invalid port provided in -rpcport: 65536");
    EXPECT_EQ(ErrorWith("-rpcport", "12345678"), "Invalid port provided in -rpcport: 12345678");
    EXPECT_EQ(ErrorWith("-rpcport", "123456789"), "Invalid port provided in -rpcport: 123456789");
    EXPECT_EQ(ErrorWith("-rpcport", std::string(33, '9')),
              "Invalid port provided in -rpcport: <33 characters>");
    // The host is the server's name: as given, whatever its length.
    EXPECT_EQ(ErrorWith("-rpcconnect", "127.0.0.1:0"), "Invalid port provided in -rpcconnect: 127.0.0.1:0");
    EXPECT_EQ(ErrorWith("-rpcconnect", "127.0.0.1:"), "Invalid port provided in -rpcconnect: 127.0.0.1:");
    EXPECT_EQ(ErrorWith("-rpcconnect", "[::1]:port"), "Invalid port provided in -rpcconnect: [::1]:port");
    EXPECT_EQ(ErrorWith("-rpcconnect", "node.example:123456789"),
              "Invalid port provided in -rpcconnect: node.example:123456789");
    EXPECT_EQ(ErrorWith("-rpcconnect", "node.example:" + std::string(33, '9')),
              "Invalid port provided in -rpcconnect: node.example:<33 characters>");
}

// A URL with its user-info pasted as -rpcconnect is refused before any
// connection, the value not shown: the part before "@" holds a password.
TEST_F(ClientPortOptions, AUserAndPasswordInTheHostAreNeverShown)
{
    const std::vector<std::string> values{
        "http://alice:Hunter2PasswordLong@127.0.0.1:33998/",
        "alice:Hunter2PasswordLong@127.0.0.1",
        "alice:pw@127.0.0.1:1",
        "a:b@c",
    };
    for (const std::string& value : values) {
        const std::string error{ErrorWith("-rpcconnect", value)};
        EXPECT_EQ(error, tinyformat::FormatToString(
                             "Invalid -rpcconnect: the value (%u characters, not shown) holds a \"@\", as a "
                             "user's name and password before a host do; -rpcconnect takes <host>[:<port>] "
                             "only: give the user with -rpcuser and the password with -rpcpassword (or "
                             "-stdinrpcpass)",
                             value.size()))
            << value;
        EXPECT_EQ(error.find("alice"), std::string::npos) << value;
    }
}

// The "@" before a host may be written as a character that reads as one
// (as an input method types it) or as a URL encodes it: refused unseen too.
// A zone after an IPv6 address ("%40", interface 40) is no user's.
TEST_F(ClientPortOptions, AUserAndPasswordBeforeALookAlikeAtAreNeverShown)
{
    const std::vector<std::pair<std::string, std::string>> values{
        {"u:7391Q8Z4\xEF\xBC\xA0"
         "127.0.0.1",
         "a character that reads as \"@\""},
        {"http://u:7391Q8Z4\xEF\xBC\xA0"
         "127.0.0.1",
         "a character that reads as \"@\""},
        {"u:7391Q8Z4\xEF\xB9\xAB"
         "127.0.0.1",
         "a character that reads as \"@\""},
        {"u:7391Q8Z4%40127.0.0.1", "\"%40\" (a \"@\" as a URL encodes it)"},
        {"u:7391Q8Z4%40127.0.0.1:1", "\"%40\" (a \"@\" as a URL encodes it)"},
        {"abc:7391Q8Z4%40host", "\"%40\" (a \"@\" as a URL encodes it)"},
    };
    for (const auto& [value, sign] : values) {
        const std::string error{ErrorWith("-rpcconnect", value)};
        EXPECT_EQ(error,
                  tinyformat::FormatToString(
                      "Invalid -rpcconnect: the value (%u characters, not shown) holds %s, as a user's "
                      "name and password before a host do; -rpcconnect takes <host>[:<port>] only: give "
                      "the user with -rpcuser and the password with -rpcpassword (or -stdinrpcpass)",
                      value.size(), sign))
            << value;
        EXPECT_EQ(error.find("7391Q"), std::string::npos) << value;
    }
    EXPECT_EQ(ErrorWith("-rpcconnect", "[fe80::1%40]:0"),
              "Invalid port provided in -rpcconnect: [fe80::1%40]:0");
}

TEST_F(ClientPortOptions, PastedKeysAreNamedByTheirLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string named{test::NamedByLength(pasted.text)};
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {ErrorWith("-rpcport", pasted.text), "Invalid port provided in -rpcport: " + named},
            {ErrorWith("-rpcconnect", "127.0.0.1:" + pasted.text),
             "Invalid port provided in -rpcconnect: 127.0.0.1:" + named},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

} // namespace
