/*
 * Checks the JSON details that a wallet::WalletAddressDescriber gives, through std::visit for the
 * kinds of destination and through DescribeSubScript for a script alone. What it can tell depends
 * on the provider, which the first test fills with chosen keys and scripts and the second leaves
 * empty. Results are compared mostly as whole JSON texts built from the fixture's keys, so the
 * order of the fields counts too.
 */
#include <wallet/wallet/addressdescriber.h>

#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/script/signingprovider.h>
#include <consensus/script/solver.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

std::string Hex(const CPubKey& key) { return BytesToHex(std::span{key.data(), key.size()}); }
std::string Hex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

struct Case
{
    std::string name;
    CTxDestination dest;
    bool with_provider;
    std::string json;
};

class WalletAddressDescriberTest : public ::testing::Test
{
protected:
    // Both calls come before any fixture object exists: making keys, which the member initialisers
    // do, needs the signing context, and address texts depend on the selected chain.
    static void SetUpTestSuite()
    {
        test::EnsureSigningContext();
        SelectChainParams(ChainType::Regtest);
    }

    // A null provider is a valid input; the describer then has nothing to look up and gives an
    // empty object for the hash destinations tried here.
    UniValue Describe(const CTxDestination& dest, bool with_provider) const
    {
        const wallet::WalletAddressDescriber describer{with_provider ? &provider : nullptr};
        return std::visit(describer, dest);
    }

    void AddScript(const CScript& script) { provider.scripts[ScriptIdFromScript(script)] = script; }
    void AddKey(const CPubKey& key) { provider.pubkeys[key.ComputeKeyID()] = key; }

    // Keys are random for each test, so expected texts have to be built from them and cannot be
    // fixed.
    CPubKey compressed = CKey::GenerateRandom(true).DerivePubKey();
    CPubKey uncompressed = CKey::GenerateRandom(false).DerivePubKey();
    CPubKey second = CKey::GenerateRandom(true).DerivePubKey();
    CPubKey third = CKey::GenerateRandom(true).DerivePubKey();
    FlatSigningProvider provider;
};

TEST_F(WalletAddressDescriberTest, DescribesEveryDestinationKind)
{
    AddKey(compressed);
    AddKey(uncompressed);
    const CScript wpkh_script = ScriptForDestination(WitnessV0KeyHash{compressed});
    // Only `compressed` and `uncompressed` are known to the provider. The keys `second` and
    // `third` still appear for the multisig scripts, because those are read out of the script,
    // while a key hash of `second` gives an empty object.
    const CScript multisig = ScriptForMultisig(2, {compressed, second, third});
    // Never added to the provider, so that its script hash can't be resolved.
    const CScript unknown_script = CScript{} << OP_1 << OP_DROP;
    // Witness scripts reach the provider under their plain script id too.
    const CScript witness_multisig = ScriptForMultisig(1, {second, third});
    AddScript(wpkh_script);
    AddScript(multisig);
    AddScript(witness_multisig);
    const WitnessV0KeyHash wpkh{compressed};
    const std::string wpkh_address = FormatDestination(wpkh);
    const std::string program = BytesToHex(std::span{wpkh.data(), wpkh.size()});
    const std::string multisig_keys =
        "[\"" + Hex(compressed) + "\",\"" + Hex(second) + "\",\"" + Hex(third) + "\"]";

    // In the wrapped witness case the key stands twice, inside the embedded object and copied to
    // the outer one. The embedded part also has the address and the program, which is the 20-byte
    // key hash.
    const std::vector<Case> cases{
        {"compressed key hash", PKHash{compressed}, true,
         "{\"pubkey\":\"" + Hex(compressed) + "\",\"iscompressed\":true}"},
        {"uncompressed key hash", PKHash{uncompressed}, true,
         "{\"pubkey\":\"" + Hex(uncompressed) + "\",\"iscompressed\":false}"},
        {"witness key hash", wpkh, true, "{\"pubkey\":\"" + Hex(compressed) + "\"}"},
        {"wrapped witness key hash", ScriptHash{wpkh_script}, true,
         "{\"script\":\"witness_v0_keyhash\",\"hex\":\"" + Hex(wpkh_script) + "\",\"pubkey\":\"" +
             Hex(compressed) +
             "\",\"embedded\":{\"isscript\":false,\"iswitness\":true,\"witness_version\":0,\"witness_"
             "program\":\"" +
             program + "\",\"pubkey\":\"" + Hex(compressed) + "\",\"address\":\"" + wpkh_address +
             "\",\"scriptPubKey\":\"" + Hex(wpkh_script) + "\"}}"},
        {"wrapped 2-of-3 multisig", ScriptHash{multisig}, true,
         "{\"script\":\"multisig\",\"hex\":\"" + Hex(multisig) +
             "\",\"sigsrequired\":2,\"pubkeys\":" + multisig_keys + "}"},
        {"witness script hash of a multisig", WitnessV0ScriptHash{witness_multisig}, true,
         "{\"script\":\"multisig\",\"hex\":\"" + Hex(witness_multisig) +
             "\",\"sigsrequired\":1,\"pubkeys\":[\"" + Hex(second) + "\",\"" + Hex(third) + "\"]}"},
        {"unknown script hash", ScriptHash{unknown_script}, true, "{}"},
        {"key hash of an unknown key", PKHash{second}, true, "{}"},
        {"taproot", WitnessV1Taproot{XOnlyPubKey{std::span{compressed.data() + 1, 32}}}, true, "{}"},
        {"anchor", PayToAnchor{}, true, "{}"},
        {"unknown witness", WitnessUnknown{2, std::vector<unsigned char>(32, 7)}, true, "{}"},
        {"no destination", CNoDestination{}, true, "{}"},
        {"bare key", PubKeyDestination{compressed}, true, "{}"},
        {"key hash without a provider", PKHash{compressed}, false, "{}"},
        {"witness key hash without a provider", wpkh, false, "{}"},
        {"script hash without a provider", ScriptHash{multisig}, false, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.dest, c.with_provider).to_json(), c.json);
    }
}

TEST_F(WalletAddressDescriberTest, SubScriptsWithoutDestination)
{
    const wallet::WalletAddressDescriber describer{&provider};
    // Bare multisig keys keep their own lengths, uncompressed ones too.
    const CScript mixed = ScriptForMultisig(1, {uncompressed, third});
    // DescribeSubScript adds its fields to the object it is given, so each call here starts with
    // an empty one of its own.
    UniValue obj{UniValue::JOBJ};
    describer.DescribeSubScript(mixed, obj);
    EXPECT_EQ(obj.to_json(), "{\"script\":\"multisig\",\"hex\":\"" + Hex(mixed) +
                                 "\",\"sigsrequired\":1,\"pubkeys\":[\"" + Hex(uncompressed) + "\",\"" +
                                 Hex(third) + "\"]}");

    const CScript nonstandard = CScript{} << OP_1 << OP_DROP;
    UniValue plain{UniValue::JOBJ};
    describer.DescribeSubScript(nonstandard, plain);
    EXPECT_EQ(plain.to_json(), "{\"script\":\"nonstandard\",\"hex\":\"" + Hex(nonstandard) + "\"}");

    // A wrapped taproot output key: the embedded object carries the generic
    // details and the address but no key from the visitor.
    const WitnessV1Taproot taproot{XOnlyPubKey{std::span{compressed.data() + 1, 32}}};
    const CScript tr_script = ScriptForDestination(taproot);
    UniValue tr{UniValue::JOBJ};
    describer.DescribeSubScript(tr_script, tr);
    EXPECT_EQ(tr["script"].get_str(), "witness_v1_taproot");
    // Reading an absent field of a UniValue object gives a null value, so this shows that no key
    // was copied to the outer level.
    EXPECT_TRUE(tr["pubkey"].is_null());
    EXPECT_EQ(tr["embedded"]["address"].get_str(), FormatDestination(taproot));
    EXPECT_EQ(tr["embedded"]["witness_version"].to_json(), "1");
}

} // namespace
