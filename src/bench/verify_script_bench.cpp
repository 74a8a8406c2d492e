// Input verification on the hot path of block validation: a pay-to-key-hash,
// a witness v0 key-hash and a taproot key-path spend, each with a real
// signature, a bare 3-of-3 CHECKMULTISIG and a 3-of-3 tapscript of
// CHECKSIG/CHECKSIGADD, the legacy and v0 signature hashes alone, beside the
// raw library verifications that are their floor.
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/script/script_execution_context.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** A fixed secret key signing through libsecp256k1 directly. */
class BenchKey
{
public:
    explicit BenchKey(unsigned char seed = 0x5a)
    {
        m_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        m_secret.fill(seed);
        if (!secp256k1_keypair_create(m_ctx, &m_keypair, m_secret.data())) std::abort();
    }
    ~BenchKey() { secp256k1_context_destroy(m_ctx); }
    BenchKey(const BenchKey&) = delete;
    BenchKey& operator=(const BenchKey&) = delete;

    Bytes PubKey() const
    {
        secp256k1_pubkey pub;
        if (!secp256k1_ec_pubkey_create(m_ctx, &pub, m_secret.data())) std::abort();
        Bytes out(33);
        size_t len = out.size();
        secp256k1_ec_pubkey_serialize(m_ctx, out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        return out;
    }
    Bytes XOnly() const
    {
        secp256k1_xonly_pubkey x;
        secp256k1_keypair_xonly_pub(m_ctx, &x, nullptr, &m_keypair);
        Bytes out(32);
        secp256k1_xonly_pubkey_serialize(m_ctx, out.data(), &x);
        return out;
    }
    Bytes SignEcdsa(const uint256& hash, unsigned char hash_type) const
    {
        secp256k1_ecdsa_signature sig;
        if (!secp256k1_ecdsa_sign(m_ctx, &sig, hash.data(), m_secret.data(), nullptr, nullptr)) std::abort();
        Bytes der(72);
        size_t len = der.size();
        secp256k1_ecdsa_signature_serialize_der(m_ctx, der.data(), &len, &sig);
        der.resize(len);
        der.push_back(hash_type);
        return der;
    }
    /** Script-path signature by the key itself. */
    Bytes SignSchnorr(const uint256& hash) const
    {
        Bytes sig(64);
        if (!secp256k1_schnorrsig_sign32(m_ctx, sig.data(), hash.data(), &m_keypair, nullptr)) std::abort();
        return sig;
    }
    /** Key-path signature by the key tweaked with tweak. */
    Bytes SignSchnorrTweaked(const uint256& hash, const uint256& tweak) const
    {
        secp256k1_keypair tweaked = m_keypair;
        if (!secp256k1_keypair_xonly_tweak_add(m_ctx, &tweaked, tweak.data())) std::abort();
        Bytes sig(64);
        if (!secp256k1_schnorrsig_sign32(m_ctx, sig.data(), hash.data(), &tweaked, nullptr)) std::abort();
        return sig;
    }

private:
    secp256k1_context* m_ctx;
    std::array<unsigned char, 32> m_secret;
    secp256k1_keypair m_keypair;
};

CMutableTransaction Spender()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0xffffffff);
    tx.vout.emplace_back(90000, CScript(Bytes{0x51}));
    return tx;
}

CScript KeyHashScript(const Bytes& key)
{
    const uint160 id = Hash160(key);
    CScript s;
    s << OP_DUP << OP_HASH160 << std::span<const unsigned char>{id.data(), id.size()} << OP_EQUALVERIFY
      << OP_CHECKSIG;
    return s;
}

/** Verifies the one input of tx against spk, as the script-check workers do. */
void RunVerify(benchmark::State& state, const CTransaction& tx, const CTxOut& spent,
               script_verify_flags flags)
{
    PrecomputedTransactionData data;
    data.Prepare(tx, {spent});
    for (auto _ : state) {
        const TransactionSignatureChecker checker{&tx, 0, spent.nValue, &data, MissingDataBehavior::ABORT};
        ScriptError_t error;
        const bool ok = VerifyInputScripts(tx.vin[0].scriptSig, spent.scriptPubKey, &tx.vin[0].scriptWitness,
                                           flags, checker, &error);
        if (!ok) state.SkipWithError(ScriptErrorMessage(error).c_str());
        benchmark::DoNotOptimize(ok);
    }
}

constexpr script_verify_flags FLAGS = 0x1FFFDF;

void VerifyPayToKeyHash(benchmark::State& state)
{
    const BenchKey key;
    const CScript spk = KeyHashScript(key.PubKey());
    CMutableTransaction tx = Spender();
    const Bytes sig =
        key.SignEcdsa(ComputeSignatureHash(spk, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE), SIGHASH_ALL);
    tx.vin[0].scriptSig << std::span<const unsigned char>{sig}
                        << std::span<const unsigned char>{key.PubKey()};
    RunVerify(state, CTransaction{tx}, CTxOut{100000, spk}, FLAGS);
}
BENCHMARK(VerifyPayToKeyHash);

void VerifyWitnessKeyHash(benchmark::State& state)
{
    const BenchKey key;
    const Bytes pub = key.PubKey();
    const uint160 id = Hash160(pub);
    CScript spk;
    spk << OP_0 << std::span<const unsigned char>{id.data(), id.size()};
    CMutableTransaction tx = Spender();
    const uint256 hash =
        ComputeSignatureHash(KeyHashScript(pub), tx, 0, SIGHASH_ALL, 100000, SigVersion::WITNESS_V0);
    tx.vin[0].scriptWitness.stack = {key.SignEcdsa(hash, SIGHASH_ALL), pub};
    RunVerify(state, CTransaction{tx}, CTxOut{100000, spk}, FLAGS);
}
BENCHMARK(VerifyWitnessKeyHash);

void VerifyTaprootKeyPath(benchmark::State& state)
{
    const BenchKey key;
    const XOnlyPubKey internal{key.XOnly()};
    const auto output = internal.TweakForTaproot(nullptr);
    CScript spk;
    spk << OP_1 << std::span<const unsigned char>{output->first.data(), output->first.size()};
    CMutableTransaction tx = Spender();
    PrecomputedTransactionData data;
    data.Prepare(tx, {CTxOut{100000, spk}}, true);
    ScriptExecData execdata;
    execdata.m_annex_init = true;
    uint256 hash;
    ComputeTaprootSignatureHash(hash, execdata, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, data,
                                MissingDataBehavior::ABORT);
    tx.vin[0].scriptWitness.stack = {key.SignSchnorrTweaked(hash, internal.TapTweakHash(nullptr))};
    RunVerify(state, CTransaction{tx}, CTxOut{100000, spk}, FLAGS);
}
BENCHMARK(VerifyTaprootKeyPath);

/** The bytes as a push or an argument, the copy living to the statement's end. */
std::span<const unsigned char> Span(const Bytes& bytes) { return bytes; }

/** Three fixed keys. */
struct ThreeKeys
{
    BenchKey keys[3]{BenchKey{0x11}, BenchKey{0x22}, BenchKey{0x33}};
};

/** OP_3 <three keys> OP_3 OP_CHECKMULTISIG spent by three signatures in key
 *  order: every signature checked once against its key. */
void VerifyBareMultisig3of3(benchmark::State& state)
{
    const ThreeKeys three;
    CScript spk;
    spk << OP_3;
    for (const BenchKey& k : three.keys)
        spk << Span(k.PubKey());
    spk << OP_3 << OP_CHECKMULTISIG;
    CMutableTransaction tx = Spender();
    const uint256 hash = ComputeSignatureHash(spk, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE);
    CScript sig;
    sig << OP_0;
    for (const BenchKey& k : three.keys)
        sig << Span(k.SignEcdsa(hash, SIGHASH_ALL));
    tx.vin[0].scriptSig = sig;
    RunVerify(state, CTransaction{tx}, CTxOut{100000, spk}, FLAGS);
}
BENCHMARK(VerifyBareMultisig3of3);

/** A script-path spend of <k1> CHECKSIG <k2> CHECKSIGADD <k3> CHECKSIGADD 3
 *  NUMEQUAL: the control block's commitment, three Schnorr checks and the
 *  tapscript budget. */
void VerifyTapscriptChecksigAdd3of3(benchmark::State& state)
{
    const ThreeKeys three;
    CScript leaf;
    leaf << Span(three.keys[0].XOnly()) << OP_CHECKSIG << Span(three.keys[1].XOnly()) << OP_CHECKSIGADD
         << Span(three.keys[2].XOnly()) << OP_CHECKSIGADD << OP_3 << OP_NUMEQUAL;
    const uint256 leaf_hash = TapLeafHash(TAPSCRIPT_LEAF_VERSION, Span(Bytes(leaf.begin(), leaf.end())));
    const XOnlyPubKey internal{three.keys[0].XOnly()};
    const auto output = internal.TweakForTaproot(&leaf_hash);
    CScript spk;
    spk << OP_1 << std::span<const unsigned char>{output->first.data(), output->first.size()};
    const CTxOut spent{100000, spk};

    CMutableTransaction tx = Spender();
    PrecomputedTransactionData data;
    data.Prepare(tx, {spent}, true);
    ScriptExecData execdata;
    execdata.m_annex_init = true;
    execdata.m_tapleaf_hash_init = true;
    execdata.m_tapleaf_hash = leaf_hash;
    execdata.m_codeseparator_pos_init = true;
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    uint256 hash;
    ComputeTaprootSignatureHash(hash, execdata, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPSCRIPT, data,
                                MissingDataBehavior::ABORT);
    Bytes control(TAPROOT_CONTROL_BASE_SIZE);
    control[0] = static_cast<unsigned char>(TAPSCRIPT_LEAF_VERSION | (output->second ? 1 : 0));
    std::copy(internal.begin(), internal.end(), control.begin() + 1);
    // The stack's top is the first key's signature.
    tx.vin[0].scriptWitness.stack = {three.keys[2].SignSchnorr(hash), three.keys[1].SignSchnorr(hash),
                                     three.keys[0].SignSchnorr(hash), Bytes(leaf.begin(), leaf.end()),
                                     control};
    RunVerify(state, CTransaction{tx}, spent, FLAGS);
}
BENCHMARK(VerifyTapscriptChecksigAdd3of3);

/** The raw library calls under one signature check of each kind. */
void RawEcdsaVerify(benchmark::State& state)
{
    const BenchKey key;
    const uint256 hash = uint256::ONE;
    Bytes der = key.SignEcdsa(hash, SIGHASH_ALL);
    der.pop_back();
    const Bytes pub_bytes = key.PubKey();
    secp256k1_pubkey pub;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pub, pub_bytes.data(), pub_bytes.size()) ||
        !secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size())) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.data(), &pub));
}
BENCHMARK(RawEcdsaVerify);

void RawSchnorrVerify(benchmark::State& state)
{
    const BenchKey key;
    const uint256 hash = uint256::ONE;
    const Bytes sig = key.SignSchnorr(hash);
    const Bytes x = key.XOnly();
    secp256k1_xonly_pubkey pub;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pub, x.data())) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(),
                                                             hash.data(), hash.size(), &pub));
    }
}
BENCHMARK(RawSchnorrVerify);

/** The signature check alone, the floor under the spends above. */
void EcdsaVerifyAlone(benchmark::State& state)
{
    const BenchKey key;
    const uint256 hash = uint256::ONE;
    Bytes sig = key.SignEcdsa(hash, SIGHASH_ALL);
    sig.pop_back();
    const CPubKey pub{key.PubKey()};
    for (auto _ : state)
        benchmark::DoNotOptimize(pub.VerifyEcdsa(hash, sig));
}
BENCHMARK(EcdsaVerifyAlone);

/** A transaction of 100 inputs and 100 outputs. */
CMutableTransaction HundredByHundred()
{
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 100; ++i)
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), i});
    for (int i = 0; i < 100; ++i)
        tx.vout.emplace_back(1000, CScript(Bytes(25, 0x76)));
    return tx;
}

/** A legacy hash of a transaction with many inputs: the cost grows with the
 *  transaction, for every input signed. */
void LegacySighash(benchmark::State& state)
{
    const CMutableTransaction tx = HundredByHundred();
    const CScript code(Bytes(25, 0xac));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeSignatureHash(code, tx, 7, SIGHASH_ALL, 0, SigVersion::BASE));
    }
}
BENCHMARK(LegacySighash);

/** Every input's legacy hash, as checking all signatures of such a
 *  transaction needs: each serializes the whole transaction again. Its
 *  anchor is one SHA-256 pass over the transaction's bytes per input. */
void LegacySighashEveryInput(benchmark::State& state)
{
    const CMutableTransaction tx = HundredByHundred();
    const CScript code(Bytes(25, 0xac));
    for (auto _ : state) {
        for (unsigned int in = 0; in < tx.vin.size(); ++in) {
            benchmark::DoNotOptimize(ComputeSignatureHash(code, tx, in, SIGHASH_ALL, 0, SigVersion::BASE));
        }
    }
}
BENCHMARK(LegacySighashEveryInput);

void LegacySighashEveryInputSha256Anchor(benchmark::State& state)
{
    const CMutableTransaction tx = HundredByHundred();
    DataStream s;
    s << TX_FORM_LEGACY(tx);
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    unsigned char out[32];
    for (auto _ : state) {
        for (size_t in = 0; in < tx.vin.size(); ++in) {
            Sha256Hasher().Append(bytes, s.size()).Digest(out);
            benchmark::DoNotOptimize(out);
        }
    }
}
BENCHMARK(LegacySighashEveryInputSha256Anchor);

/** The v0 hash of the same transaction with the precomputed hashes: constant work per input. */
void WitnessV0SighashPrecomputed(benchmark::State& state)
{
    const CMutableTransaction tx = HundredByHundred();
    const CScript code(Bytes(25, 0xac));
    PrecomputedTransactionData data;
    data.Prepare(tx, {}, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ComputeSignatureHash(code, tx, 7, SIGHASH_ALL, 1000, SigVersion::WITNESS_V0, &data));
    }
}
BENCHMARK(WitnessV0SighashPrecomputed);

} // namespace
