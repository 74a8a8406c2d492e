/*
 * Drives the setwalletflag command and checks its JSON answer, the flags of the loaded wallet, the
 * word stored in the database and the help text. The tests keep the wallet pointer that AddWallet
 * returns, so they can compare the command's answer with the state in memory. Refused calls are
 * compared as error text, followed by a check that the flags are unchanged. The storage test has
 * to unload the wallet before it reads the file.
 */
#include <wallet/rpc/wallet.h>

#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/wallet/context.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// Compared word for word with the answer; the adjacent literals join into one string without line
// breaks.
const std::string AVOID_REUSE_WARNING{
    "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this "
    "is "
    "done, some destinations may be considered unused, even if the opposite is the case."};

class SetWalletFlag : public WalletRpcTest
{
};

TEST_F(SetWalletFlag, SwitchingAvoidReuseOnAndOff)
{
    auto wallet{AddWallet("w1", 0, /*blank=*/true)};
    // The value defaults to true; switching on returns the caveat.
    const UniValue on{Call("setwalletflag", "[\"avoid_reuse\"]")};
    // Comparing the whole list fixes the order of the members as well as their presence.
    EXPECT_EQ(on.member_names(), (std::vector<std::string>{"flag_name", "flag_state", "warnings"}));
    EXPECT_EQ(on["flag_name"].get_str(), "avoid_reuse");
    EXPECT_TRUE(on["flag_state"].read_bool());
    EXPECT_EQ(on["warnings"].get_str(), AVOID_REUSE_WARNING);
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));

    // Setting a flag to the state it already has is an error, not a silent success.
    EXPECT_EQ(Outcome("setwalletflag", "[\"avoid_reuse\"]"),
              "error -8: Wallet flag is already set to true: avoid_reuse");
    // An explicit null counts as an omitted value: the message says "true", which is the default.
    EXPECT_EQ(Outcome("setwalletflag", "{\"flag\":\"avoid_reuse\",\"value\":null}"),
              "error -8: Wallet flag is already set to true: avoid_reuse");

    // Comparing the whole JSON text also shows that switching off returns no "warnings" member.
    EXPECT_EQ(Call("setwalletflag", "[\"avoid_reuse\", false]").to_json(),
              "{\"flag_name\":\"avoid_reuse\",\"flag_state\":false}");
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    EXPECT_EQ(Outcome("setwalletflag", "[\"avoid_reuse\", false]"),
              "error -8: Wallet flag is already set to false: avoid_reuse");
}

TEST_F(SetWalletFlag, ImmutableAndUnknownFlagsChangeNothing)
{
    // Starting with flags set lets the final comparison notice a cleared flag as well as an added
    // one.
    const uint64_t flags{WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    auto wallet{AddWallet("w1", flags, /*blank=*/true)};
    // Taken from the wallet and not from the requested flags, since creating a wallet may set
    // further ones.
    const uint64_t before{wallet->GetWalletFlags()};
    for (const char* name : {"blank", "descriptor_wallet", "disable_private_keys", "external_signer",
                             "key_origin_metadata", "last_hardened_xpub_cached"}) {
        // Both values are tried because immutability takes precedence over the current state:
        // "blank" set to true is refused as immutable, not as already set.
        for (const char* value : {"true", "false"}) {
            EXPECT_EQ(Outcome("setwalletflag", std::string{"[\""} + name + "\", " + value + "]"),
                      std::string{"error -8: Wallet flag is immutable: "} + name);
        }
    }
    // A name longer than 32 characters is named by its length: it may be a
    // private key pasted in its place.
    for (const auto& [name, shown] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"Avoid_reuse", "Avoid_reuse"},
             {"avoid reuse", "avoid reuse"},
             {"avoid_reuse ", "avoid_reuse "},
             {"", ""},
             {"unknown_flag_5", "unknown_flag_5"},
             {"avoid_reuse_avoid_reuse_avoid_reu", "<33 characters>"},
             {"avoid", "avoid"},
             {"avoid_re", "avoid_re"}}) {
        // Names must match exactly, so other capitals, a trailing space, a prefix or an empty name
        // are all unknown. The long name has 33 characters, one above the limit, and is therefore
        // shown as "<33 characters>".
        EXPECT_EQ(Outcome("setwalletflag", "[\"" + std::string{name} + "\"]"),
                  "error -8: Unknown wallet flag: " + std::string{shown});
    }
    EXPECT_EQ(wallet->GetWalletFlags(), before);
    EXPECT_EQ(Outcome("setwalletflag", "[5]").rfind("error -3: Wrong type passed:", 0), 0u);
    // The string "yes" is not converted to a boolean.
    EXPECT_EQ(Outcome("setwalletflag", "[\"avoid_reuse\", \"yes\"]").rfind("error -3: Wrong type passed:", 0),
              0u);
}

TEST_F(SetWalletFlag, TheNewWordIsStored)
{
    auto wallet{AddWallet("w1", 0, /*blank=*/true)};
    // The path is copied now because the wallet pointer is given up before the file is read.
    const std::filesystem::path file{wallet->Database().FilePath()};
    Call("setwalletflag", "[\"avoid_reuse\", true]");
    ASSERT_TRUE(DropLoadedWallet(m_context, wallet, std::nullopt));
    // Moving the pointer gives up this test's own reference, which would otherwise keep the wallet
    // alive.
    WaitUntilWalletReleased(std::move(wallet));
    // The key is the serialised record type; the value the word, low byte first.
    const CliResult stored{RunSqlite3(file, "SELECT hex(value) FROM main WHERE key = x'05666c616773';")};
    ASSERT_TRUE(stored.ok) << stored.output;
    // Byte 0 holds 01, which is bit 0; byte 4 holds 04, which is bit 34.
    EXPECT_EQ(stored.output, "0100000004000000\n");
}

TEST_F(SetWalletFlag, HelpNamesTheOneChangeableFlag)
{
    const std::string help{WalletCommandHelp("setwalletflag")};
    // The whole text is compared, so a change in wording, column alignment or order fails here.
    // The examples come from the shared helpers, and their layout is not fixed by this test.
    EXPECT_EQ(
        help,
        "setwalletflag \"flag\" ( value )\n"
        "\n"
        "Change the state of the given wallet flag for a wallet.\n"
        "\n"
        "Arguments:\n"
        "1. flag     (string, required) The name of the flag to change. Current available flags: "
        "avoid_reuse\n"
        "2. value    (boolean, optional, default=true) The new state.\n"
        "\n"
        "Result:\n"
        "{                               (json object)\n"
        "  \"flag_name\" : \"str\",          (string) The name of the flag that was modified\n"
        "  \"flag_state\" : true|false,    (boolean) The new state of the flag\n"
        "  \"warnings\" : \"str\"            (string, optional) Any warnings associated with the change\n"
        "}\n"
        "\n"
        "Examples:\n" +
            HelpExampleCommandLine("setwalletflag", "avoid_reuse") +
            HelpExampleJsonRpc("setwalletflag", "\"avoid_reuse\""));
}

} // namespace
