/*
 * Checks BuildMultisigRedeemScript against scripts, hashes and addresses that the helpers put
 * together by hand. Each test generates keys, calls the builder with an output type, then compares
 * three results: the redeem script written to the out parameter, the returned destination, and the
 * scripts left in the signing provider. The remaining tests cover the fallback to a legacy
 * address, the 520 byte limit and the bounds on key counts, with failures compared as text through
 * RpcOutcome.
 */
#include <node/rpc/multisig.h>

#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <consensus/serialize/hash.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/secp256k1_signer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Signers take consecutive seeds, so Keys(3, true) uses 1, 2 and 3. A different first_seed gives a
// further key that does not repeat one already in a list.
std::vector<CPubKey> Keys(size_t count, bool compressed, uint64_t first_seed = 1)
{
    std::vector<CPubKey> keys;
    for (uint64_t i = 0; i < count; ++i)
        keys.emplace_back(test::TestSigner{first_seed + i}.PubKey(compressed));
    return keys;
}

//! <required> <keys> <count> OP_CHECKMULTISIG written byte by byte, for
//! counts from 1 to 16.
Bytes ExpectedMultisig(int required, const std::vector<CPubKey>& keys)
{
    // Opcodes 0x51 to 0x60 push the numbers 1 to 16, so 2 becomes 0x52. A count of 17 would give
    // 0x61, which is no longer a number push.
    Bytes script{static_cast<unsigned char>(0x50 + required)};
    for (const CPubKey& key : keys) {
        // A single length byte is a direct push: 0x21 for a compressed key of 33 bytes, 0x41 for
        // an uncompressed one of 65.
        script.push_back(static_cast<unsigned char>(key.size()));
        script.insert(script.end(), key.begin(), key.end());
    }
    script.push_back(static_cast<unsigned char>(0x50 + keys.size()));
    script.push_back(0xae);
    return script;
}

uint256 Sha256Of(const Bytes& bytes)
{
    uint256 out;
    Sha256Hasher{}.Append(bytes.data(), bytes.size()).Digest(out.data());
    return out;
}

//! 00 20 <sha256 of the script>.
Bytes WitnessProgramScript(const Bytes& script)
{
    const uint256 hash{Sha256Of(script)};
    Bytes program{0x00, 0x20};
    program.insert(program.end(), hash.begin(), hash.end());
    return program;
}

CScript AsScript(const Bytes& bytes) { return CScript{std::span<const unsigned char>{bytes}}; }

// Looks the script up by its Hash160 and also compares the content, so an entry with other bytes
// under that id would not count.
bool Holds(const FillableSigningProvider& provider, const Bytes& script)
{
    CScript found;
    return provider.LookupScript(ScriptId{Hash160(script)}, found) && found == AsScript(script);
}

// GoogleTest builds a new fixture for each test, so the provider starts out empty and the
// EXPECT_FALSE checks on it are meaningful. Calls within one test share it.
class Multisig : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::Main); }
    FillableSigningProvider provider;
    CScript script;
};

TEST_F(Multisig, Bech32TwoOfThree)
{
    const std::vector<CPubKey> keys{Keys(3, true)};
    const CTxDestination dest{BuildMultisigRedeemScript(2, keys, OutputType::BECH32, provider, script)};
    const Bytes expected{ExpectedMultisig(2, keys)};
    EXPECT_EQ(script, AsScript(expected));
    EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{Sha256Of(expected)}});
    EXPECT_TRUE(Holds(provider, expected));
    EXPECT_TRUE(Holds(provider, WitnessProgramScript(expected)));
    // The address is the version 0 witness address of the script hash.
    EXPECT_EQ(ParseDestination(FormatDestination(dest)), dest);
}

TEST_F(Multisig, P2shSegwitWrapsTheWitnessProgram)
{
    const std::vector<CPubKey> keys{Keys(3, true)};
    const CTxDestination dest{BuildMultisigRedeemScript(2, keys, OutputType::P2SH_SEGWIT, provider, script)};
    const Bytes expected{ExpectedMultisig(2, keys)};
    EXPECT_EQ(script, AsScript(expected));
    // The script hash commits to the 34 byte witness program, while the script handed back is
    // still the multisig script inside it.
    EXPECT_EQ(dest, CTxDestination{ScriptHash{Hash160(WitnessProgramScript(expected))}});
    EXPECT_TRUE(Holds(provider, expected));
    EXPECT_TRUE(Holds(provider, WitnessProgramScript(expected)));
}

TEST_F(Multisig, LegacyScriptHash)
{
    const std::vector<CPubKey> keys{Keys(2, true)};
    const CTxDestination dest{BuildMultisigRedeemScript(1, keys, OutputType::LEGACY, provider, script)};
    const Bytes expected{ExpectedMultisig(1, keys)};
    EXPECT_EQ(dest, CTxDestination{ScriptHash{Hash160(expected)}});
    EXPECT_TRUE(Holds(provider, expected));
    // A legacy address involves no witness program, so the builder must not have stored one.
    EXPECT_FALSE(Holds(provider, WitnessProgramScript(expected)));
}

TEST_F(Multisig, UncompressedKeyForcesLegacy)
{
    std::vector<CPubKey> keys{Keys(2, true)};
    keys.push_back(Keys(1, false, 10).front());
    // BECH32 is requested, but the one uncompressed key turns the result into a plain script hash.
    // The script has 1 + 2 * 34 + 66 + 2 = 137 bytes, well within the legacy limit.
    const CTxDestination dest{BuildMultisigRedeemScript(2, keys, OutputType::BECH32, provider, script)};
    const Bytes expected{ExpectedMultisig(2, keys)};
    EXPECT_EQ(script, AsScript(expected));
    EXPECT_EQ(dest, CTxDestination{ScriptHash{Hash160(expected)}});
    EXPECT_FALSE(Holds(provider, WitnessProgramScript(expected)));
}

TEST_F(Multisig, SizeLimitOnlyForLegacy)
{
    // 16 uncompressed keys: 1 + 16 * 66 + 2 = 1059 bytes.
    EXPECT_EQ(RpcOutcome([&] {
                  // The uncompressed keys force the legacy form, so the limit applies even though
                  // BECH32 is requested.
                  BuildMultisigRedeemScript(1, Keys(16, false), OutputType::BECH32, provider, script);
              }),
              "error -8: redeemScript exceeds size limit: 1059 > 520");
    // 16 compressed keys (547 bytes) travel as witness script.
    const std::vector<CPubKey> keys{Keys(16, true)};
    const CTxDestination dest{BuildMultisigRedeemScript(1, keys, OutputType::BECH32, provider, script)};
    EXPECT_EQ(script.size(), 547u);
    EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{Sha256Of(ExpectedMultisig(1, keys))}});
    EXPECT_EQ(RpcOutcome([&] { BuildMultisigRedeemScript(1, keys, OutputType::LEGACY, provider, script); }),
              "error -8: redeemScript exceeds size limit: 547 > 520");
}

TEST_F(Multisig, KeyCountLimits)
{
    EXPECT_EQ(RpcOutcome([&] {
                  // Twenty is the highest count accepted. The script takes 1 + 20 * 34 + 3 = 684
                  // bytes, so this case needs a witness type to get past the 520 byte limit.
                  BuildMultisigRedeemScript(1, Keys(20, true), OutputType::BECH32, provider, script);
              }),
              "ok");
    // The counts above 16 are pushed as numbers.
    EXPECT_EQ(script[0], 0x51);
    // One byte of length, the number 20 (0x14), then OP_CHECKMULTISIG. ExpectedMultisig cannot
    // write this form.
    EXPECT_EQ(Bytes(script.end() - 3, script.end()), (Bytes{0x01, 0x14, 0xae}));

    struct Row
    {
        int required;
        size_t keys;
        std::string outcome;
    };
    // With 21 keys the script would also be over 520 bytes, yet the expected error is about the
    // count, so the count has to be checked before the size.
    const std::vector<Row> rows{
        {0, 3, "error -8: a multisignature address must require at least one key to redeem"},
        {-1, 3, "error -8: a multisignature address must require at least one key to redeem"},
        {3, 2, "error -8: not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {1, 21,
         "error -8: Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {3, 3, "ok"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RpcOutcome([&] {
                      BuildMultisigRedeemScript(row.required, Keys(row.keys, true), OutputType::LEGACY,
                                                provider, script);
                  }),
                  row.outcome)
            << row.required << " of " << row.keys;
    }
}

} // namespace
