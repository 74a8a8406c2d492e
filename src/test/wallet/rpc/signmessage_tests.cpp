/*
 * Signs messages through the `signmessage` call and verifies the signatures with the library's own
 * check, outside the wallet. The tests create wallets by name, draw addresses of several types
 * from them and pass address and message as JSON text. They also cover the order of the refusals,
 * a wallet without private keys, and the address shown in the help text.
 */
#include <wallet/rpc/wallet.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/keys/signmessage.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/strings/strencodings.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class SignMessage : public WalletRpcTest
{
protected:
    std::string NewAddress(CWallet& wallet, OutputType type)
    {
        const auto dest{wallet.NewReceiveDestination(type, "")};
        EXPECT_TRUE(dest);
        return FormatDestination(*dest);
    }
    // Every result other than OK, whether a bad address, a malformed signature or a different
    // signer, comes back as false. Addresses are read with the prefixes of the chain now selected.
    static bool Verifies(const std::string& address, const std::string& signature, const std::string& message)
    {
        return CheckSignedMessage(address, signature, message, GetChainParams().Prefixes()) ==
               MessageCheckResult::OK;
    }
};

TEST_F(SignMessage, SignsWithTheKeyOfAKeyHashAddress)
{
    const auto wallet{AddWallet("signer")};
    const std::string address{NewAddress(*wallet, OutputType::LEGACY)};
    // The length 8 is needed for the last message: without it the string would end at the zero
    // byte and hold just "nul".
    for (const std::string& message : {std::string{"my message"}, std::string{},
                                       std::string{" two\r\nlines \n"}, std::string{"nul\0byte", 8}}) {
        // `to_json` escapes line breaks and the zero byte, so the message arrives unchanged inside
        // the JSON text.
        const UniValue result{
            Call("signmessage", "[" + UniValue{address}.to_json() + "," + UniValue{message}.to_json() + "]")};
        ASSERT_TRUE(result.is_string());
        // 65 bytes of recoverable signature in Base64.
        const auto decoded{Base64Decode(result.get_str())};
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 65u);
        EXPECT_TRUE(Verifies(address, result.get_str(), message));
        // The text is signed exactly as received.
        EXPECT_FALSE(Verifies(address, result.get_str(), message + " "));
    }
}

TEST_F(SignMessage, ErrorsInOrder)
{
    const auto wallet{AddWallet("signer")};
    const std::string segwit{NewAddress(*wallet, OutputType::BECH32)};
    const std::string nested{NewAddress(*wallet, OutputType::P2SH_SEGWIT)};
    const std::string taproot{NewAddress(*wallet, OutputType::BECH32M)};
    // A key-hash address whose key nobody here holds.
    const std::string foreign{FormatDestination(PKHash{uint160{}})};
    // A key-hash address of the main network.
    const std::string other_network{"RKj23qGdUi7M2wJWGpjAicGFSqSmTL2TyF"};
    struct Case
    {
        std::string address, outcome;
    };
    // The address is parsed first, then its type is checked, and the key is looked up last. The
    // wallet made the segwit, nested and taproot addresses itself, yet they fail on type, before
    // any key matters. The main network address fails in parsing because its prefix is not the
    // selected chain's.
    const std::vector<Case> cases{
        {"", "error -5: Invalid address"},
        {"not an address", "error -5: Invalid address"},
        {other_network, "error -5: Invalid address"},
        {segwit, "error -3: Address does not refer to key"},
        {nested, "error -3: Address does not refer to key"},
        {taproot, "error -3: Address does not refer to key"},
        {foreign, "error -4: Private key not available"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("signmessage", "[" + UniValue{c.address}.to_json() + ", \"m\"]"), c.outcome)
            << c.address;
    }
}

TEST_F(SignMessage, AWalletWithoutKeysCannotSign)
{
    // The signer's address, asked of a wallet without private keys.
    const auto signer{AddWallet("signer")};
    const std::string address{NewAddress(*signer, OutputType::LEGACY)};
    // With two wallets loaded, the path in the calls below picks the one that answers.
    AddWallet("watcher", WALLET_FLAG_DISABLE_PRIVATE_KEYS, /*blank=*/true);
    EXPECT_EQ(Outcome("signmessage", "[\"" + address + "\", \"m\"]", "/wallet/watcher"),
              "error -4: Private key not available");
    // The same address signs in its own wallet, so the refusal above comes from the missing key
    // and not from the address.
    EXPECT_EQ(Outcome("signmessage", "[\"" + address + "\", \"m\"]", "/wallet/signer"), "ok");
}

TEST_F(SignMessage, HelpExampleAddressIsAMainNetworkKeyHash)
{
    // Builds the main network's parameters on their own, leaving the selected chain as it is; with
    // the selected prefixes this address would not parse.
    const auto main{CChainParams::MakeMain({})};
    const CTxDestination dest{ParseDestination("RKj23qGdUi7M2wJWGpjAicGFSqSmTL2TyF", main->Prefixes())};
    EXPECT_TRUE(std::holds_alternative<PKHash>(dest));
    EXPECT_NE(WalletCommandHelp("signmessage").find("RKj23qGdUi7M2wJWGpjAicGFSqSmTL2TyF"), std::string::npos);
}

} // namespace
