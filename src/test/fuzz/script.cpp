// Script evaluation and input verification on any scripts, witness and
// flags, in a one-input transaction. Neither throws; the error code is OK
// exactly when verification passes; a script that passes under some flags
// passes under fewer; a raw evaluation under each signature version never
// faults.
#include <test/fuzz/util/fuzz.h>

#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/script_error.h>
#include <consensus/script/script_sigops.h>

#include <vector>

namespace {

constexpr script_verify_flags ALL_FLAGS{(1ULL << 21) - 1};
constexpr script_verify_flags DISCOURAGING{
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};

// The flag sets verification accepts: CLEANSTACK needs WITNESS, WITNESS needs
// P2SH. Dropping a flag drops those that need it.
script_verify_flags Consistent(script_verify_flags flags)
{
    flags &= ALL_FLAGS;
    if (!(flags & SCRIPT_VERIFY_P2SH)) flags &= ~SCRIPT_VERIFY_WITNESS;
    if (!(flags & SCRIPT_VERIFY_WITNESS)) flags &= ~SCRIPT_VERIFY_CLEANSTACK;
    return flags;
}

std::vector<unsigned char> Chunk(fuzz::Input& in) { return in.Bytes(in.Range<size_t>(0, 300)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const script_verify_flags flags = Consistent(in.Integral<uint64_t>());
    const CAmount amount = in.Range<CAmount>(0, 21'000'000LL * 100'000'000LL);
    const auto sig_bytes = Chunk(in);
    const auto pubkey_bytes = Chunk(in);
    const CScript script_sig(sig_bytes.begin(), sig_bytes.end());
    const CScript script_pubkey(pubkey_bytes.begin(), pubkey_bytes.end());
    CScriptWitness witness;
    for (int i = in.Range(0, 6); i > 0; --i)
        witness.stack.push_back(Chunk(in));

    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.resize(1);
    tx.vin[0].prevout.n = in.Integral<uint32_t>();
    tx.vin[0].nSequence = in.Integral<uint32_t>();
    tx.vin[0].scriptSig = script_sig;
    tx.vin[0].scriptWitness = witness;
    tx.vout.emplace_back(amount / 2, CScript{} << OP_1);
    tx.nLockTime = in.Integral<uint32_t>();

    PrecomputedTransactionData precomputed;
    precomputed.Prepare(tx, std::vector<CTxOut>{CTxOut{amount, script_pubkey}}, /*force=*/true);
    const MutableTransactionSignatureChecker checker{&tx, 0, amount, &precomputed, MissingDataBehavior::FAIL};

    ScriptError_t error{SERR_UNKNOWN};
    const bool ok = VerifyInputScripts(script_sig, script_pubkey, &witness, flags, checker, &error);
    FUZZ_CHECK(ok == (error == SERR_NONE));
    FUZZ_CHECK(!ScriptErrorMessage(error).empty());
    if (flags & SCRIPT_VERIFY_WITNESS)
        (void)CountInputWitnessSigOps(script_sig, script_pubkey, witness, flags);
    if (ok) {
        // Every flag only adds a rule; the discouragements go too, since they
        // refuse what a dropped upgrade would otherwise leave unchecked.
        for (int bit = 0; bit < 21; ++bit) {
            const script_verify_flags fewer = Consistent(flags & ~(1ULL << bit) & ~DISCOURAGING);
            ScriptError_t fewer_error{SERR_UNKNOWN};
            FUZZ_CHECK(VerifyInputScripts(script_sig, script_pubkey, &witness, fewer, checker, &fewer_error));
            FUZZ_CHECK(fewer_error == SERR_NONE);
        }
    }

    for (SigVersion version : {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPSCRIPT}) {
        std::vector<std::vector<unsigned char>> stack = witness.stack;
        ScriptExecData execdata;
        if (version == SigVersion::TAPSCRIPT) {
            // What verification sets up before it runs a tapscript.
            execdata.m_tapleaf_hash_init = true;
            execdata.m_tapleaf_hash = TapLeafHash(0xc0, script_pubkey);
            execdata.m_codeseparator_pos_init = true;
            execdata.m_codeseparator_pos = 0xFFFFFFFF;
            execdata.m_annex_init = true;
            execdata.m_validation_weight_left_init = true;
            execdata.m_validation_weight_left = 50 + static_cast<int64_t>(GetSerializeSize(witness.stack));
        }
        ScriptError_t eval_error{SERR_UNKNOWN};
        const bool eval_ok =
            EvaluateScript(stack, script_pubkey, flags, checker, version, execdata, &eval_error);
        FUZZ_CHECK(eval_ok == (eval_error == SERR_NONE));
    }
    return 0;
}
