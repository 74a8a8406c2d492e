/*
 * Turns a k-of-n request into a destination: the counts are checked, the script is built, and the
 * keys may then force the legacy type before the size limit is applied.
 */
#include <node/rpc/multisig.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/script/solver.h>
#include <util/format/tinyformat.h>

#include <algorithm>

namespace {
//! The longest redeem script a legacy script-hash spend can push.
constexpr size_t MAX_LEGACY_REDEEM_SCRIPT_SIZE{520};

[[noreturn]] void Fail(const std::string& message)
{
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
}
} // namespace

CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                         FillableSigningProvider& provider, CScript& script_out)
{
    if (required < 1) Fail("a multisignature address must require at least one key to redeem");
    // The cast relies on the check above: a negative count would turn into a huge size_t.
    if (pubkeys.size() < static_cast<size_t>(required)) {
        Fail(tinyformat::FormatToString(
            "not enough keys supplied (got %u keys, but need at least %d to redeem)", pubkeys.size(),
            required));
    }
    if (pubkeys.size() > MAX_RPC_MULTISIG_KEYS) {
        Fail(tinyformat::FormatToString("Number of keys involved in the multisignature address creation > %d"
                                        "\nReduce the number",
                                        MAX_RPC_MULTISIG_KEYS));
    }
    script_out = ScriptForMultisig(required, pubkeys);

    // Uncompressed keys are not allowed in witness scripts.
    const bool all_compressed{
        std::ranges::all_of(pubkeys, [](const CPubKey& key) { return key.IsCompressed(); })};
    if (!all_compressed) type = OutputType::LEGACY;
    // Tested after the type is settled, so one uncompressed key brings the limit in. Fifteen
    // compressed keys give 3 + 15 * 34 = 513 bytes and pass; sixteen give 547 and fail. script_out
    // is already written when this throws.
    if (type == OutputType::LEGACY && script_out.size() > MAX_LEGACY_REDEEM_SCRIPT_SIZE) {
        Fail(tinyformat::FormatToString("redeemScript exceeds size limit: %d > %d", script_out.size(),
                                        MAX_LEGACY_REDEEM_SCRIPT_SIZE));
    }
    return MakeScriptDestination(provider, script_out, type);
}
