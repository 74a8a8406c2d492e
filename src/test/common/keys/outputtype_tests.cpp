/*
 * Checks how output types map to names and back, which type each kind of destination has, and how
 * a script becomes a destination. MakeScriptDestination does two things at once: it returns the
 * destination and stores in the given provider the scripts needed to spend it, so the tests look
 * at both results. This is repeated for a flat provider, whose map is read directly, and a
 * fillable one, which is queried through its lookup. The last test covers arguments that stop the
 * process.
 */
#include <common/keys/outputtype.h>

#include <common/keys/addresstype.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/signingprovider.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace {

TEST(OutputType, Names)
{
    struct NameCase {
        const char* text;
        std::optional<OutputType> type;
    };
    // Names must match exactly: other case, surrounding spaces, a cut name and a longer one all
    // fail. "unknown" fails as well, although OutputTypeName returns it for UNKNOWN, so that name
    // does not make the round trip.
    const NameCase cases[] = {
        {"legacy", OutputType::LEGACY},   {"p2sh-segwit", OutputType::P2SH_SEGWIT},
        {"bech32", OutputType::BECH32},   {"bech32m", OutputType::BECH32M},
        {"Legacy", std::nullopt},         {" legacy", std::nullopt},
        {"legacy ", std::nullopt},        {"unknown", std::nullopt},
        {"bech3", std::nullopt},          {"bech32mm", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OutputTypeFromName(c.text), c.type) << c.text;
    // Pins the numeric values, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(*OutputTypeFromName("bech32m")), 3);
    EXPECT_EQ(static_cast<int>(*OutputTypeFromName("bech32")), 2);
    EXPECT_EQ(OutputTypeName(OutputType::UNKNOWN), "unknown");
    for (const OutputType t : SelectableOutputTypes) EXPECT_EQ(OutputTypeFromName(OutputTypeName(t)), t);
    // One object per name.
    EXPECT_EQ(&OutputTypeName(OutputType::LEGACY), &OutputTypeName(OutputType::LEGACY));
}

TEST(OutputType, JoinedNames)
{
    const std::string joined = JoinedOutputTypeNames();
    EXPECT_EQ(joined, "\"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"");
    // With quotes the names take 8 + 13 + 8 + 9 = 38 characters, and three separators of two add
    // 6.
    EXPECT_EQ(joined.size(), 44u);
}

TEST(OutputType, OfDestination)
{
    EXPECT_EQ(OutputTypeOfDestination(PKHash{}), OutputType::LEGACY);
    // A script hash does not show whether a witness program is behind it, so P2SH counts as legacy
    // even when it wraps segwit.
    EXPECT_EQ(OutputTypeOfDestination(ScriptHash{}), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0KeyHash{}), OutputType::BECH32);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0ScriptHash{}), OutputType::BECH32);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV1Taproot{}), OutputType::BECH32M);
    // Version 2 stands for the later witness versions, which share bech32m with taproot.
    EXPECT_EQ(OutputTypeOfDestination(WitnessUnknown{2u, {1, 2}}), OutputType::BECH32M);
    EXPECT_EQ(OutputTypeOfDestination(PayToAnchor{}), std::nullopt);
    EXPECT_EQ(OutputTypeOfDestination(CNoDestination{}), std::nullopt);
    EXPECT_EQ(OutputTypeOfDestination(PubKeyDestination{CPubKey{}}), std::nullopt);
}

TEST(OutputType, MakeScriptDestination)
{
    // The script is never run; it only has to be hashed and stored.
    const CScript redeem = CScript{} << OP_2 << OP_3 << OP_ADD << OP_5 << OP_EQUAL;
    {
        FlatSigningProvider provider;
        const CTxDestination dest = MakeScriptDestination(provider, redeem, OutputType::LEGACY);
        EXPECT_EQ(dest, CTxDestination{ScriptHash{redeem}});
        ASSERT_EQ(provider.scripts.size(), 1u);
        EXPECT_EQ(provider.scripts.at(ScriptIdFromScript(redeem)), redeem);
    }
    {
        FlatSigningProvider provider;
        const CTxDestination dest = MakeScriptDestination(provider, redeem, OutputType::P2SH_SEGWIT);
        const CScript program = ScriptForDestination(WitnessV0ScriptHash{redeem});
        // A version opcode, a push opcode and the 32-byte script hash make 34 bytes.
        ASSERT_EQ(program.size(), 34u);
        // The address commits to the witness program, not to the redeem script. Spending therefore
        // needs both scripts, and both are stored.
        EXPECT_EQ(dest, CTxDestination{ScriptHash{program}});
        ASSERT_EQ(provider.scripts.size(), 2u);
        EXPECT_EQ(provider.scripts.at(ScriptIdFromScript(program)), program);
        // A second call changes nothing.
        const auto before = provider.scripts;
        MakeScriptDestination(provider, redeem, OutputType::P2SH_SEGWIT);
        EXPECT_EQ(provider.scripts, before);
    }
    {
        FlatSigningProvider provider;
        // An entry already stored under the id stays as it was.
        const CScript placeholder = CScript{} << OP_RETURN;
        // The placeholder differs from the script that belongs to this id, so an overwrite would
        // show. The destination is still computed from the argument, and the second entry is the
        // witness program.
        provider.scripts[ScriptIdFromScript(redeem)] = placeholder;
        const CTxDestination dest = MakeScriptDestination(provider, redeem, OutputType::BECH32);
        EXPECT_EQ(dest, CTxDestination{WitnessV0ScriptHash{redeem}});
        EXPECT_EQ(provider.scripts.at(ScriptIdFromScript(redeem)), placeholder);
        EXPECT_EQ(provider.scripts.size(), 2u);
    }
}

TEST(OutputType, MakeScriptDestinationFillable)
{
    const CScript redeem = CScript{} << OP_2 << OP_3 << OP_ADD << OP_5 << OP_EQUAL;
    const CScript program = ScriptForDestination(WitnessV0ScriptHash{redeem});
    // Comparing the content as well rules out some other script stored under the id.
    const auto holds = [](const FillableSigningProvider& provider, const CScript& script) {
        CScript found;
        return provider.LookupScript(ScriptIdFromScript(script), found) && found == script;
    };
    {
        FillableSigningProvider provider;
        EXPECT_EQ(MakeScriptDestination(provider, redeem, OutputType::LEGACY), CTxDestination{ScriptHash{redeem}});
        EXPECT_TRUE(holds(provider, redeem));
        EXPECT_EQ(provider.ListScriptIds().size(), 1u);
    }
    // Both types store the same two scripts and differ only in the destination returned.
    for (const OutputType type : {OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        FillableSigningProvider provider;
        const CTxDestination dest = MakeScriptDestination(provider, redeem, type);
        EXPECT_EQ(dest, type == OutputType::BECH32 ? CTxDestination{WitnessV0ScriptHash{redeem}}
                                                   : CTxDestination{ScriptHash{program}});
        EXPECT_TRUE(holds(provider, redeem));
        EXPECT_TRUE(holds(provider, program));
        EXPECT_EQ(provider.ListScriptIds().size(), 2u);
    }
}

TEST(OutputType, BrokenInvariantsStop)
{
    // The threadsafe style runs the test binary anew for each death test instead of continuing in
    // a forked copy. The pattern "false" is looked for in what the dying process writes to stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FlatSigningProvider provider;
    EXPECT_DEATH(MakeScriptDestination(provider, CScript{}, OutputType::BECH32M), "false");
    EXPECT_DEATH(OutputTypeName(static_cast<OutputType>(7)), "false");
}

} // namespace
