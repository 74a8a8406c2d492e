/*
 * Runs the bumpfee and psbtbumpfee wallet commands against a payment that the fixture's
 * constructor builds with the send command, commits and remembers by its txid. Bump() calls either
 * command on that payment and returns the outcome as text, keeping the JSON reply in m_result for
 * the checks that follow. A successful bumpfee replaces the payment while psbtbumpfee commits
 * nothing, so the order of calls within one test matters.
 */
#include <wallet/rpc/wallet.h>

#include <common/script/psbt.h>
#include <common/script/psbt_transaction.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/threads/sync.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class BumpFeeTest : public WalletRpcSpendTest
{
protected:
    BumpFeeTest()
    {
        // Either coin alone exceeds the 0.1 payment (10000000 in the same unit), which leaves
        // value over for a higher fee.
        m_spend.Fund(m_spend.Seed(), {50000000, 30000000});
        // An unconfirmed replaceable payment at 2 pel/vB, in the wallet and the mempool.
        const UniValue sent{Call("send", "[{\"" + NewAddressText(m_spend.Other()) +
                                             "\":0.1},null,null,2,{\"add_to_wallet\":false}]")};
        // With add_to_wallet false the command hands the transaction back as hex, so it is decoded
        // here and committed by the next statement. Without that step the wallet would have no
        // payment to bump.
        const CTransactionRef tx{MakeTransactionRef(DecodeTx(sent["hex"].get_str()))};
        EXPECT_TRUE(m_spend.Commit(Wallet(), tx));
        m_txid = tx->GetHash().HexText();
    }
    std::string Bump(const std::string& method, const std::string& options = "null")
    {
        // The options are spliced in as raw JSON, with null standing for none. The assignment is
        // skipped when Call throws, so after an error m_result still holds the reply of the last
        // successful call.
        return RpcOutcome([&] { m_result = Call(method, "[\"" + m_txid + "\"," + options + "]"); });
    }
    std::string m_txid;
    UniValue m_result;
};

TEST_F(BumpFeeTest, BumpfeeCommitsAReplacementAtTheHigherRate)
{
    ASSERT_EQ(Bump("bumpfee", "{\"fee_rate\":10}"), "ok");
    EXPECT_EQ(m_result.member_names(), (std::vector<std::string>{"txid", "origfee", "fee", "errors"}));
    EXPECT_EQ(m_result["errors"].to_json(), "[]");
    // Going from 2 to 10 pel/vB is five times the rate; asking for more than four times the fee
    // leaves room for a replacement of slightly different size.
    EXPECT_GT(m_result["fee"].read_double(), m_result["origfee"].read_double() * 4);
    LockGuard lock{Wallet().m_wallet_mutex};
    const CWalletTx* replacement{
        Wallet().GetWalletTx(Txid::FromUint256(HashFromHex(m_result["txid"].get_str()).value()))};
    ASSERT_NE(replacement, nullptr);
    EXPECT_NE(m_result["txid"].get_str(), m_txid);
}

TEST_F(BumpFeeTest, PsbtbumpfeeReturnsAnUnsignedPsbtOfTheChosenVersion)
{
    ASSERT_EQ(Bump("psbtbumpfee", "{\"fee_rate\":10}"), "ok");
    EXPECT_EQ(m_result.member_names(), (std::vector<std::string>{"psbt", "origfee", "fee", "errors"}));
    const auto psbt{DecodePSBTFromBase64(m_result["psbt"].get_str())};
    ASSERT_TRUE(psbt);
    EXPECT_EQ(psbt->GetVersion(), 2u);
    for (const PSBTInput& input : psbt->inputs) {
        // The inputs stay unsigned although this wallet can sign them; the key paths tell a later
        // signer which keys to use.
        EXPECT_FALSE(PSBTInputHasSignatures(input));
        EXPECT_FALSE(input.Details().m_vip32_keypaths.empty());
    }
    // The same txid is accepted a second time because the first call only returned a PSBT. Version
    // 2 is the default, so version 0 has to be asked for.
    ASSERT_EQ(Bump("psbtbumpfee", "{\"fee_rate\":10,\"psbt_version\":0}"), "ok");
    EXPECT_EQ(DecodePSBTFromBase64(m_result["psbt"].get_str())->GetVersion(), 0u);
    // Nothing was committed: the original can still be bumped.
    EXPECT_EQ(Bump("bumpfee", "{\"fee_rate\":10}"), "ok");
}

TEST_F(BumpFeeTest, OptionErrors)
{
    struct Case
    {
        std::string method, options, outcome;
    };
    // The row that succeeds comes last: it commits a replacement, after which the payment is no
    // longer there to be bumped by further rows.
    const std::vector<Case> cases{
        {"bumpfee", "{\"confTarget\":2,\"conf_target\":2}",
         "error -8: confTarget and conf_target options should not both be set. Use conf_target (confTarget is "
         "deprecated)."},
        {"bumpfee", "{\"bogus\":1}", "error -3: Unexpected key bogus"},
        {"bumpfee", "{\"replaceable\":1}",
         "error -3: JSON value of type number for field replaceable is not of expected type bool"},
        {"bumpfee", "{\"outputs\":[]}", "error -8: Invalid parameter, output argument cannot be an empty array"},
        {"bumpfee", "{\"psbt_version\":1}", "error -8: The PSBT version can only be 2 or 0"},
        {"psbtbumpfee", "{\"psbt_version\":1}", "error -8: The PSBT version can only be 2 or 0"},
        {"bumpfee", "{\"fee_rate\":10,\"conf_target\":2}",
         "error -8: Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
         "blocks for automatic fee estimation, or an explicit fee rate."},
        {"bumpfee", "{\"fee_rate\":10,\"outputs\":{\"data\":\"00\"},\"original_change_index\":0}",
         "error -8: The options 'outputs' and 'original_change_index' are incompatible. You can only either "
         "specify a new set of outputs, or designate a change output to be recycled."},
        {"bumpfee", "{\"fee_rate\":10,\"psbt_version\":0}", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bump(c.method, c.options), c.outcome) << c.method << " " << c.options;
    }
    // An id of 64 hex digits passes the format check and fails at the wallet lookup with -5; the
    // two-letter id below fails earlier, with -8.
    EXPECT_EQ(Outcome("bumpfee", "[\"" + std::string(64, '1') + "\"]"),
              "error -5: Invalid or non-wallet transaction id");
    EXPECT_EQ(Outcome("bumpfee", "[\"zz\"]"), "error -8: txid must be of length 64 (not 2, for 'zz')");
}

TEST_F(BumpFeeTest, RefusalsByWalletKind)
{
    const std::string text{"pass phrase"};
    ASSERT_TRUE(Wallet().EncryptWallet(SecureString(text.begin(), text.end())));
    // Encrypting leaves the wallet locked, and psbtbumpfee is refused as well, although its reply
    // carries no signatures.
    for (const char* method : {"bumpfee", "psbtbumpfee"}) {
        EXPECT_EQ(Bump(method), "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
    Other().SetWalletFlag(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    EXPECT_EQ(Outcome("bumpfee", "[\"" + m_txid + "\"]", OTHER_URI),
              "error -4: bumpfee is not available with wallets that have private keys disabled. Use psbtbumpfee "
              "instead.");
    // psbtbumpfee passes that check and reaches the fee bumper.
    EXPECT_EQ(Outcome("psbtbumpfee", "[\"" + std::string(64, '2') + "\"]", OTHER_URI),
              "error -5: Invalid or non-wallet transaction id");
}

TEST_F(BumpFeeTest, HelpListsSixOrSevenOptionKeys)
{
    const std::vector<std::string> shared{"conf_target", "fee_rate", "replaceable", "estimate_mode", "outputs",
                                          "original_change_index"};
    for (const char* method : {"bumpfee", "psbtbumpfee"}) {
        const std::string help{WalletCommandHelp(method)};
        size_t at{help.find("Named Arguments:")};
        ASSERT_NE(at, std::string::npos);
        for (const std::string& key : shared) {
            // Each search starts at the previous match, so the keys must appear in this order. The
            // leading line break and trailing space keep a key from matching inside a sentence or
            // a longer name.
            const size_t next{help.find("\n" + key + " ", at)};
            ASSERT_NE(next, std::string::npos) << key << help;
            at = next;
        }
        // Only the help of psbtbumpfee lists psbt_version, although bumpfee accepts the key too,
        // as the OptionErrors cases show.
        EXPECT_EQ(help.find("\npsbt_version ") != std::string::npos, std::string{method} == "psbtbumpfee");
        EXPECT_NE(help.find("Must be at least 0.100 pel/vB higher than the current transaction fee rate."),
                  std::string::npos);
    }
}

} // namespace
