// Verification of an input against the output it spends, with real
// signatures on a hand-built transaction: legacy outputs, P2SH, witness
// version 0 (native and wrapped), taproot key and script paths, future
// versions, and the flags that shape each. Plus the taproot tree hashes.
#include <crypto/hash/sha256.h>
#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <test/fixtures/script_test_helpers.h>
#include <test/fixtures/secp256k1_signer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using script_test::B;
using script_test::Bytes;
using script_test::Hex;
using script_test::S;

constexpr script_verify_flags CONSENSUS =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
//! Every rule bit but SIGPUSHONLY, as relay policy uses them.
constexpr script_verify_flags STANDARD = 0x1FFFDF;
constexpr script_verify_flags NO_FLAGS = SCRIPT_VERIFY_NONE;

test::Bytes32 To32(const uint256& h)
{
    test::Bytes32 out;
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

CScript Push(const Bytes& data)
{
    CScript s;
    s << std::span<const unsigned char>{data};
    return s;
}

CScript operator+(CScript a, const CScript& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint256 Sha256Of(const Bytes& b)
{
    uint256 out;
    Sha256Hasher{}.Append(b.data(), b.size()).Digest(out.data());
    return out;
}

Bytes Hash160Of(const Bytes& b)
{
    const uint160 h = Hash160(b);
    return Bytes(h.begin(), h.end());
}

Bytes AsBytes(const uint256& h) { return Bytes(h.begin(), h.end()); }

/** What one case spends and how. */
struct Spend
{
    CScript script_sig;
    CScript script_pubkey;
    std::vector<Bytes> witness;
    //! Replaces the spent amount after signing.
    std::optional<CAmount> amount_override{};
};

/** The spending transaction and the signers. Input 0 is verified unless a
 *  builder moves m_in; the spent output of input 0 is the case's, that of
 *  input 1 a fixed one. */
struct Ctx
{
    CMutableTransaction tx;
    unsigned int m_in{0};
    CScript m_spent_script;
    CAmount m_amount{100000};
    const test::TestSigner k1{1}, k2{2}, k3{3};

    Ctx()
    {
        tx.version = 2;
        tx.nLockTime = 0;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(Sha256Of(B("01"))), 0}, CScript{}, 0xffffffff);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(Sha256Of(B("02"))), 7}, CScript{}, 0xfffffffe);
        tx.vout.emplace_back(90000, S("51"));
    }

    std::vector<CTxOut> SpentOutputs() const
    {
        std::vector<CTxOut> spent{CTxOut{m_amount, m_spent_script}, CTxOut{5000, S("51")}};
        if (m_in == 1) std::swap(spent[0], spent[1]);
        return spent;
    }

    /** Sets the output being spent before anything is signed. */
    void Spending(const CScript& spk, CAmount amount = 100000)
    {
        m_spent_script = spk;
        m_amount = amount;
    }

    Bytes Legacy(const test::TestSigner& k, const CScript& code, int hash_type = SIGHASH_ALL,
                 bool high_s = false)
    {
        const uint256 hash = ComputeSignatureHash(code, tx, m_in, hash_type, 0, SigVersion::BASE);
        Bytes sig = k.SignEcdsa(To32(hash), high_s);
        sig.push_back(static_cast<unsigned char>(hash_type));
        return sig;
    }

    Bytes V0(const test::TestSigner& k, const CScript& code, int hash_type = SIGHASH_ALL)
    {
        const uint256 hash =
            ComputeSignatureHash(code, tx, m_in, hash_type, m_amount, SigVersion::WITNESS_V0);
        Bytes sig = k.SignEcdsa(To32(hash));
        sig.push_back(static_cast<unsigned char>(hash_type));
        return sig;
    }

    uint256 TaprootHash(ScriptExecData execdata, SigVersion sigversion, uint8_t hash_type)
    {
        PrecomputedTransactionData data;
        data.Prepare(tx, SpentOutputs(), true);
        uint256 hash;
        EXPECT_TRUE(ComputeTaprootSignatureHash(hash, execdata, tx, m_in, hash_type, sigversion, data,
                                                MissingDataBehavior::FAIL));
        return hash;
    }

    static ScriptExecData AnnexData(const Bytes* annex)
    {
        ScriptExecData e;
        e.m_annex_init = true;
        if (annex != nullptr) {
            e.m_has_annex = true;
            HashWriter w;
            w << *annex;
            e.m_annex_digest = w.GetSingleSha256();
        }
        return e;
    }

    /** Key-path signature by the tweaked key of k with merkle_root. */
    Bytes TapKey(const test::TestSigner& k, const uint256* merkle_root, uint8_t hash_type = SIGHASH_DEFAULT,
                 const Bytes* annex = nullptr)
    {
        const uint256 hash = TaprootHash(AnnexData(annex), SigVersion::TAPROOT, hash_type);
        const XOnlyPubKey internal{k.XOnlyPubKey()};
        Bytes sig = k.SignSchnorrTweaked(To32(hash), To32(internal.TapTweakHash(merkle_root)));
        if (hash_type != SIGHASH_DEFAULT) sig.push_back(hash_type);
        return sig;
    }

    /** Script-path signature by k itself for the leaf. */
    Bytes TapScript(const test::TestSigner& k, const uint256& leaf_hash, uint32_t codesep_pos = 0xFFFFFFFF,
                    uint8_t hash_type = SIGHASH_DEFAULT, const Bytes* annex = nullptr)
    {
        ScriptExecData e = AnnexData(annex);
        e.m_tapleaf_hash_init = true;
        e.m_tapleaf_hash = leaf_hash;
        e.m_codeseparator_pos_init = true;
        e.m_codeseparator_pos = codesep_pos;
        Bytes sig = k.SignSchnorr(To32(TaprootHash(e, SigVersion::TAPSCRIPT, hash_type)));
        if (hash_type != SIGHASH_DEFAULT) sig.push_back(hash_type);
        return sig;
    }
};

/** A taproot output committing to one leaf (with optional sibling nodes). */
struct TapTree
{
    Bytes internal;
    CScript leaf;
    unsigned char leaf_version{TAPSCRIPT_LEAF_VERSION};
    std::vector<Bytes> nodes;

    uint256 LeafHash() const { return TapLeafHash(leaf_version, std::span{leaf.data(), leaf.size()}); }
    uint256 Root() const
    {
        uint256 h = LeafHash();
        for (const auto& n : nodes)
            h = TapBranchHash(h, n);
        return h;
    }
    std::pair<Bytes, bool> OutputKey() const
    {
        const uint256 root = Root();
        const auto tweaked = XOnlyPubKey{internal}.TweakForTaproot(&root);
        EXPECT_TRUE(tweaked.has_value());
        return {Bytes(tweaked->first.begin(), tweaked->first.end()), tweaked->second};
    }
    Bytes Control(bool flip_parity = false) const
    {
        Bytes control{
            static_cast<unsigned char>(leaf_version | ((OutputKey().second != flip_parity) ? 1 : 0))};
        control.insert(control.end(), internal.begin(), internal.end());
        for (const auto& n : nodes)
            control.insert(control.end(), n.begin(), n.end());
        return control;
    }
};

CScript TaprootOutput(const Bytes& key32)
{
    CScript s;
    s << OP_1 << std::span<const unsigned char>{key32};
    return s;
}

CScript P2SH(const CScript& redeem)
{
    CScript s;
    s << OP_HASH160 << std::span<const unsigned char>{Hash160Of(Bytes(redeem.begin(), redeem.end()))}
      << OP_EQUAL;
    return s;
}

CScript P2PKH(const Bytes& key)
{
    CScript s;
    s << OP_DUP << OP_HASH160 << std::span<const unsigned char>{Hash160Of(key)} << OP_EQUALVERIFY
      << OP_CHECKSIG;
    return s;
}

CScript P2PK(const Bytes& key)
{
    CScript s;
    s << std::span<const unsigned char>{key} << OP_CHECKSIG;
    return s;
}

CScript P2WPKH(const Bytes& key)
{
    CScript s;
    s << OP_0 << std::span<const unsigned char>{Hash160Of(key)};
    return s;
}

CScript P2WSH(const CScript& witness_script)
{
    CScript s;
    s << OP_0
      << std::span<const unsigned char>{
             AsBytes(Sha256Of(Bytes(witness_script.begin(), witness_script.end())))};
    return s;
}

Bytes ScriptBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

using Builder = std::function<Spend(Ctx&)>;

/** The spend of base, changed after signing. */
Builder Mutated(Builder base, std::function<void(Spend&)> change)
{
    return [base = std::move(base), change = std::move(change)](Ctx& c) {
        Spend s = base(c);
        change(s);
        return s;
    };
}

struct VerifyCase
{
    const char* name;
    Builder build;
    script_verify_flags flags;
    ScriptError_t error;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

Spend PayToPubKey(Ctx& c)
{
    const CScript spk = P2PK(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, spk)), spk, {}};
}

Spend PayToPubKeyWrongKey(Ctx& c)
{
    const CScript spk = P2PK(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k2, spk)), spk, {}};
}

Spend PayToPubKeyHighS(Ctx& c)
{
    const CScript spk = P2PK(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, spk, SIGHASH_ALL, /*high_s=*/true)), spk, {}};
}

Spend PayToPubKeyUndefinedHashType(Ctx& c)
{
    const CScript spk = P2PK(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, spk, 0x84)), spk, {}};
}

Spend PayToPubKeyHash(Ctx& c)
{
    const CScript spk = P2PKH(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, spk)) + Push(c.k1.PubKey()), spk, {}};
}

Spend PayToPubKeyHashUncompressed(Ctx& c)
{
    const CScript spk = P2PKH(c.k1.PubKey(false));
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, spk)) + Push(c.k1.PubKey(false)), spk, {}};
}

Spend PayToPubKeyHashOtherKey(Ctx& c)
{
    const CScript spk = P2PKH(c.k1.PubKey());
    c.Spending(spk);
    return {Push(c.Legacy(c.k2, spk)) + Push(c.k2.PubKey()), spk, {}};
}

const Builder PayToPubKeyHashWithWitness = Mutated(PayToPubKeyHash, [](Spend& s) { s.witness = {B("00")}; });

Spend BareMultisig(Ctx& c)
{
    CScript spk;
    spk << OP_2 << std::span<const unsigned char>{c.k1.PubKey()}
        << std::span<const unsigned char>{c.k2.PubKey()} << std::span<const unsigned char>{c.k3.PubKey()}
        << OP_3 << OP_CHECKMULTISIG;
    c.Spending(spk);
    return {S("00") + Push(c.Legacy(c.k1, spk)) + Push(c.Legacy(c.k3, spk)), spk, {}};
}

const Builder BareMultisigDummyOne = Mutated(BareMultisig, [](Spend& s) { s.script_sig[0] = OP_1; });

/** SIGHASH_SINGLE on input 1 of a transaction with one output: the hash is
 *  the number one, and a signature over it is valid. */
Spend SingleWithoutOutput(Ctx& c)
{
    c.m_in = 1;
    const CScript spk = P2PK(c.k1.PubKey());
    c.Spending(spk);
    Bytes sig = c.k1.SignEcdsa(To32(uint256::ONE));
    sig.push_back(SIGHASH_SINGLE);
    return {Push(sig), spk, {}};
}

/** The signature also appears in the scriptPubKey; the legacy script code
 *  loses it before hashing. */
Spend SignatureInScriptPubKey(Ctx& c)
{
    const CScript tail = (CScript{} << OP_DROP) + P2PK(c.k1.PubKey());
    const Bytes sig = c.Legacy(c.k1, tail);
    const CScript spk = Push(sig) + tail;
    c.Spending(spk);
    return {Push(sig), spk, {}};
}

/** <key> OP_CODESEPARATOR OP_CHECKSIG: the signature commits to OP_CHECKSIG alone. */
Spend CodeSeparator(Ctx& c)
{
    CScript spk;
    spk << std::span<const unsigned char>{c.k1.PubKey()} << OP_CODESEPARATOR << OP_CHECKSIG;
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, S("ac"))), spk, {}};
}

Spend OneOnEmpty(Ctx&) { return {S("51"), S(""), {}}; }
Spend EmptyOnZero(Ctx&) { return {S(""), S("00"), {}}; }
Spend TwoOnEmpty(Ctx&) { return {S("5151"), S(""), {}}; }
Spend NopInScriptSig(Ctx&) { return {S("6151"), S(""), {}}; }
/** An IF opened in the scriptSig cannot be closed by the scriptPubKey. */
Spend IfAcrossScripts(Ctx&) { return {S("5163"), S("5168"), {}}; }

Spend PayToScriptHash(Ctx& c)
{
    const CScript redeem = P2PK(c.k1.PubKey());
    const CScript spk = P2SH(redeem);
    c.Spending(spk);
    return {Push(c.Legacy(c.k1, redeem)) + Push(ScriptBytes(redeem)), spk, {}};
}

Spend PayToScriptHashNop(Ctx& c)
{
    const CScript redeem = S("51");
    const CScript spk = P2SH(redeem);
    c.Spending(spk);
    return {S("61") + Push(ScriptBytes(redeem)), spk, {}};
}

Spend PayToScriptHashFalseRedeem(Ctx& c)
{
    const CScript redeem = S("00");
    const CScript spk = P2SH(redeem);
    c.Spending(spk);
    return {Push(ScriptBytes(redeem)), spk, {}};
}

Spend PayToScriptHashWrongScript(Ctx& c)
{
    const CScript spk = P2SH(S("51"));
    c.Spending(spk);
    return {Push(ScriptBytes(S("52"))), spk, {}};
}

Spend PayToWitnessKeyHash(Ctx& c)
{
    const Bytes key = c.k1.PubKey();
    const CScript spk = P2WPKH(key);
    c.Spending(spk, 123456);
    return {S(""), spk, {c.V0(c.k1, P2PKH(key)), key}};
}

Spend PayToWitnessKeyHashUncompressed(Ctx& c)
{
    const Bytes key = c.k1.PubKey(false);
    const CScript spk = P2WPKH(key);
    c.Spending(spk, 123456);
    return {S(""), spk, {c.V0(c.k1, P2PKH(key)), key}};
}

// The checker's amount differs from the signed one.
const Builder PayToWitnessKeyHashWrongAmount =
    Mutated(PayToWitnessKeyHash, [](Spend& s) { s.amount_override = 123457; });

const Builder PayToWitnessKeyHashThreeItems =
    Mutated(PayToWitnessKeyHash, [](Spend& s) { s.witness.push_back(B("01")); });

const Builder PayToWitnessKeyHashNoWitness =
    Mutated(PayToWitnessKeyHash, [](Spend& s) { s.witness.clear(); });

const Builder PayToWitnessKeyHashWithScriptSig =
    Mutated(PayToWitnessKeyHash, [](Spend& s) { s.script_sig = S("51"); });

Spend PayToWitnessScriptHash(Ctx& c)
{
    const CScript ws = P2PK(c.k1.PubKey());
    const CScript spk = P2WSH(ws);
    c.Spending(spk, 777);
    return {S(""), spk, {c.V0(c.k1, ws), ScriptBytes(ws)}};
}

const Builder PayToWitnessScriptHashMismatch =
    Mutated(PayToWitnessScriptHash, [](Spend& s) { s.witness.back().push_back(OP_NOP); });

const Builder PayToWitnessScriptHashEmpty =
    Mutated(PayToWitnessScriptHash, [](Spend& s) { s.witness.clear(); });

Spend WitnessScriptLeavesTwo(Ctx&)
{
    const CScript ws = S("5151");
    return {S(""), P2WSH(ws), {ScriptBytes(ws)}};
}

Spend WitnessScriptFalse(Ctx&)
{
    const CScript ws = S("00");
    return {S(""), P2WSH(ws), {ScriptBytes(ws)}};
}

Spend WitnessItemTooBig(Ctx&)
{
    const CScript ws = S("7551"); // drop the big item, leave true
    return {S(""), P2WSH(ws), {Bytes(521, 1), ScriptBytes(ws)}};
}

Spend WitnessItem520(Ctx&)
{
    const CScript ws = S("7551");
    return {S(""), P2WSH(ws), {Bytes(520, 1), ScriptBytes(ws)}};
}

Spend WitnessMinimalIf(Ctx&)
{
    // IF 1 ELSE ENDIF with the argument 02, true but not minimal.
    const CScript ws = S("63516768");
    return {S(""), P2WSH(ws), {B("02"), ScriptBytes(ws)}};
}

Spend WitnessV0WrongLength(Ctx&) { return {S(""), S("0015" + std::string(42, '1')), {B("01")}}; }

Spend WitnessProgramWithoutWitnessRules(Ctx&) { return {S(""), S("0014" + std::string(40, '1')), {B("01")}}; }

Spend WrappedWitnessKeyHash(Ctx& c)
{
    const Bytes key = c.k1.PubKey();
    const CScript redeem = P2WPKH(key);
    const CScript spk = P2SH(redeem);
    c.Spending(spk, 4242);
    return {Push(ScriptBytes(redeem)), spk, {c.V0(c.k1, P2PKH(key)), key}};
}

const Builder WrappedWitnessKeyHashPushData1 = Mutated(WrappedWitnessKeyHash, [](Spend& s) {
    const Bytes redeem(s.script_sig.begin() + 1, s.script_sig.end());
    s.script_sig = S("4c" + Hex(Bytes{static_cast<unsigned char>(redeem.size())})) + CScript(redeem);
});

Spend WrappedWitnessScriptHash(Ctx& c)
{
    const CScript ws = P2PK(c.k2.PubKey());
    const CScript redeem = P2WSH(ws);
    const CScript spk = P2SH(redeem);
    c.Spending(spk, 999);
    return {Push(ScriptBytes(redeem)), spk, {c.V0(c.k2, ws), ScriptBytes(ws)}};
}

Spend FutureWitnessVersion(Ctx&) { return {S(""), S("5202aabb"), {B("01")}}; }
Spend Version1ShortProgram(Ctx&) { return {S(""), S("5114" + std::string(40, '1')), {}}; }
Spend Anchor(Ctx&) { return {S(""), S("51024e73"), {}}; }
Spend AnchorInP2SH(Ctx&)
{
    const CScript redeem = S("51024e73");
    return {Push(ScriptBytes(redeem)), P2SH(redeem), {}};
}

// Taproot.

Spend TaprootKeyPath(Ctx& c, uint8_t hash_type)
{
    const XOnlyPubKey internal{c.k1.XOnlyPubKey()};
    const auto out = internal.TweakForTaproot(nullptr);
    const CScript spk = TaprootOutput(Bytes(out->first.begin(), out->first.end()));
    c.Spending(spk, 50000);
    return {S(""), spk, {c.TapKey(c.k1, nullptr, hash_type)}};
}

Spend TaprootKeyPathDefault(Ctx& c) { return TaprootKeyPath(c, SIGHASH_DEFAULT); }
Spend TaprootKeyPathSingleAcp(Ctx& c) { return TaprootKeyPath(c, 0x83); }
Spend TaprootKeyPathNone(Ctx& c) { return TaprootKeyPath(c, SIGHASH_NONE); }

const Builder TaprootKeyPathBadSig =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness[0][5] ^= 0x40; });

const Builder TaprootKeyPathZeroHashType =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness[0].push_back(0x00); });

const Builder TaprootKeyPathShortSig =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness[0].pop_back(); });

// The spent output's amount differs from the signed one.
const Builder TaprootKeyPathWrongAmount =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.amount_override = 50001; });

const Builder TaprootEmptyWitness = Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness.clear(); });

Spend TaprootKeyPathWithAnnex(Ctx& c)
{
    const Bytes annex = B("50c0ffee");
    const XOnlyPubKey internal{c.k1.XOnlyPubKey()};
    const auto out = internal.TweakForTaproot(nullptr);
    const CScript spk = TaprootOutput(Bytes(out->first.begin(), out->first.end()));
    c.Spending(spk, 50000);
    return {S(""), spk, {c.TapKey(c.k1, nullptr, SIGHASH_DEFAULT, &annex), annex}};
}

/** The annex is committed: a signature made without it fails with it. */
const Builder TaprootKeyPathUnsignedAnnex =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness.push_back(B("50")); });

/** A lone item starting with 50 is the signature, not an annex. */
const Builder TaprootLoneItemStartingWith50 =
    Mutated(TaprootKeyPathDefault, [](Spend& s) { s.witness = {B("50")}; });

TapTree SimpleTree(Ctx& c, const CScript& leaf, std::vector<Bytes> nodes = {})
{
    const auto internal = c.k2.XOnlyPubKey();
    return TapTree{Bytes(internal.begin(), internal.end()), leaf, TAPSCRIPT_LEAF_VERSION, std::move(nodes)};
}

CScript CheckSigLeaf(const test::TestSigner& k)
{
    const auto x = k.XOnlyPubKey();
    CScript s;
    s << std::span<const unsigned char>{x.data(), x.size()} << OP_CHECKSIG;
    return s;
}

Spend ScriptPathWith(Ctx& c, const TapTree& tree, bool flip_parity = false, uint32_t codesep_pos = 0xFFFFFFFF)
{
    const auto [key, parity] = tree.OutputKey();
    const CScript spk = TaprootOutput(key);
    c.Spending(spk, 60000);
    return {
        S(""),
        spk,
        {c.TapScript(c.k3, tree.LeafHash(), codesep_pos), ScriptBytes(tree.leaf), tree.Control(flip_parity)}};
}

Spend ScriptPath(Ctx& c) { return ScriptPathWith(c, SimpleTree(c, CheckSigLeaf(c.k3))); }

Spend ScriptPathWithSiblings(Ctx& c)
{
    return ScriptPathWith(
        c, SimpleTree(c, CheckSigLeaf(c.k3), {AsBytes(Sha256Of(B("aa"))), AsBytes(Sha256Of(B("bb")))}));
}

Spend ScriptPathDeepest(Ctx& c)
{
    std::vector<Bytes> nodes;
    for (int i = 0; i < 128; ++i)
        nodes.push_back(AsBytes(Sha256Of(Bytes{static_cast<unsigned char>(i)})));
    Spend s = ScriptPathWith(c, SimpleTree(c, CheckSigLeaf(c.k3), nodes));
    EXPECT_EQ(s.witness.back().size(), TAPROOT_CONTROL_MAX_SIZE);
    return s;
}

Spend ScriptPathWrongParity(Ctx& c) { return ScriptPathWith(c, SimpleTree(c, CheckSigLeaf(c.k3)), true); }

const Builder ScriptPathOtherLeaf =
    Mutated(ScriptPath, [](Spend& s) { s.witness[1].insert(s.witness[1].begin(), OP_NOP); });

Spend ScriptPathControlSize(Ctx& c, size_t size)
{
    Spend s = ScriptPath(c);
    s.witness.back().resize(size, 0x11);
    return s;
}

Spend Control32(Ctx& c) { return ScriptPathControlSize(c, 32); }
Spend Control34(Ctx& c) { return ScriptPathControlSize(c, 34); }
Spend Control4161(Ctx& c) { return ScriptPathControlSize(c, 4161); }
Spend Control4129Mismatch(Ctx& c) { return ScriptPathControlSize(c, 4129); }

Spend ScriptPathCodeSeparator(Ctx& c)
{
    // OP_CODESEPARATOR <key> OP_CHECKSIG: the signature commits to position 0.
    return ScriptPathWith(c, SimpleTree(c, S("ab") + CheckSigLeaf(c.k3)), false, 0);
}

Spend ScriptPathCodeSeparatorUnsigned(Ctx& c)
{
    return ScriptPathWith(c, SimpleTree(c, S("ab") + CheckSigLeaf(c.k3)), false, 0xFFFFFFFF);
}

Spend ScriptPathAnnex(Ctx& c)
{
    const Bytes annex = B("5001");
    const TapTree tree = SimpleTree(c, CheckSigLeaf(c.k3));
    const CScript spk = TaprootOutput(tree.OutputKey().first);
    c.Spending(spk, 60000);
    return {S(""),
            spk,
            {c.TapScript(c.k3, tree.LeafHash(), 0xFFFFFFFF, SIGHASH_DEFAULT, &annex), ScriptBytes(tree.leaf),
             tree.Control(), annex}};
}

/** A leaf that is not run: only the commitment is checked. */
Spend UnknownLeafVersion(Ctx& c)
{
    TapTree tree = SimpleTree(c, S("6a"));
    tree.leaf_version = 0xc2;
    const CScript spk = TaprootOutput(tree.OutputKey().first);
    return {S(""), spk, {ScriptBytes(tree.leaf), tree.Control()}};
}

const Builder UnknownLeafVersionWrongParity =
    Mutated(UnknownLeafVersion, [](Spend& s) { s.witness.back()[0] ^= 1; });

Spend LeafWith(Ctx& c, const CScript& leaf, std::vector<Bytes> stack)
{
    const TapTree tree = SimpleTree(c, leaf);
    const CScript spk = TaprootOutput(tree.OutputKey().first);
    stack.push_back(ScriptBytes(tree.leaf));
    stack.push_back(tree.Control());
    return {S(""), spk, stack};
}

Spend SuccessOpcodeAfterReturn(Ctx& c) { return LeafWith(c, S("6a50"), {}); }
Spend SuccessOpcodeAfterTruncatedPush(Ctx& c) { return LeafWith(c, S("4c50"), {}); }
Spend SuccessOpcode0xbb(Ctx& c) { return LeafWith(c, S("00bb"), {}); }
Spend TapscriptCheckMultisig(Ctx& c) { return LeafWith(c, S("000000ae"), {}); }
Spend TapscriptTooManyItems(Ctx& c) { return LeafWith(c, S("51"), std::vector<Bytes>(1001, Bytes{})); }
Spend TapscriptManyItemsDropped(Ctx& c)
{
    // 1000 initial items, all dropped by 2DROPs, then true.
    std::string script;
    for (int i = 0; i < 500; ++i)
        script += "6d";
    return LeafWith(c, S(script + "51"), std::vector<Bytes>(1000, Bytes{}));
}
Spend TapscriptItemTooBig(Ctx& c) { return LeafWith(c, S("7551"), {Bytes(521, 1)}); }
Spend TapscriptUncleanStack(Ctx& c) { return LeafWith(c, S("5151"), {}); }
Spend TapscriptFalse(Ctx& c) { return LeafWith(c, S("00"), {}); }
Spend TapscriptNonMinimalIf(Ctx& c) { return LeafWith(c, S("6351675168"), {B("02")}); }
Spend TapscriptEmptySigFalse(Ctx& c) { return LeafWith(c, CheckSigLeaf(c.k3), {Bytes{}}); }

/** Three unverified checks (2-byte keys) against a witness of exactly 100
 *  bytes: the budget of 150 is used up exactly. */
Spend TapscriptBudgetExact(Ctx& c)
{
    return LeafWith(c, S("02aabbad02aabbad02aabbac"), {Bytes(16, 1), Bytes(16, 2), Bytes(17, 3)});
}

/** Four checks against a 100-byte witness: the fourth exceeds it. */
Spend TapscriptBudgetExceeded(Ctx& c)
{
    return LeafWith(c, S("02aabbad02aabbad02aabbad02aabbac"),
                    {Bytes(11, 1), Bytes(11, 2), Bytes(11, 3), Bytes(11, 4)});
}

/** Four checks need a witness of 150 bytes (budget 200); 149 is one short. */
Spend TapscriptBudget150(Ctx& c)
{
    return LeafWith(c, S("02aabbad02aabbad02aabbad02aabbac"),
                    {Bytes(23, 1), Bytes(23, 2), Bytes(24, 3), Bytes(24, 4)});
}
Spend TapscriptBudget149(Ctx& c)
{
    return LeafWith(c, S("02aabbad02aabbad02aabbad02aabbac"),
                    {Bytes(23, 1), Bytes(23, 2), Bytes(23, 3), Bytes(24, 4)});
}

Spend TaprootInsideP2SH(Ctx& c)
{
    const CScript redeem = TaprootOutput(Bytes(32, 0x55));
    c.Spending(P2SH(redeem));
    return {Push(ScriptBytes(redeem)), P2SH(redeem), {B("01")}};
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

std::vector<VerifyCase> Cases()
{
    const script_verify_flags P2SH_ONLY = SCRIPT_VERIFY_P2SH;
    const script_verify_flags WITNESS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    return {
        // Plain scripts.
        {"OneOnEmpty", OneOnEmpty, STANDARD, SERR_NONE},
        {"EmptyOnZero", EmptyOnZero, NO_FLAGS, SERR_FALSE_RESULT},
        {"TwoOnEmpty", TwoOnEmpty, CONSENSUS, SERR_NONE},
        {"TwoOnEmptyCleanStack", TwoOnEmpty, STANDARD, SERR_UNCLEAN_STACK},
        {"NopInScriptSig", NopInScriptSig, STANDARD, SERR_NONE},
        {"NopInScriptSigPushOnly", NopInScriptSig, STANDARD | SCRIPT_VERIFY_SIGPUSHONLY,
         SERR_SCRIPTSIG_NOT_PUSH_ONLY},
        {"IfAcrossScripts", IfAcrossScripts, NO_FLAGS, SERR_UNBALANCED_IF},

        // Legacy signatures.
        {"P2PK", PayToPubKey, STANDARD, SERR_NONE},
        {"P2PKWrongKey", PayToPubKeyWrongKey, CONSENSUS, SERR_FALSE_RESULT},
        {"P2PKWrongKeyNullFail", PayToPubKeyWrongKey, STANDARD, SERR_NONEMPTY_FAILED_SIG},
        {"P2PKHighS", PayToPubKeyHighS, CONSENSUS, SERR_NONE},
        {"P2PKHighSLowS", PayToPubKeyHighS, STANDARD, SERR_HIGH_S},
        {"P2PKUndefinedHashType", PayToPubKeyUndefinedHashType, CONSENSUS, SERR_NONE},
        {"P2PKUndefinedHashTypeStrict", PayToPubKeyUndefinedHashType, STANDARD, SERR_BAD_HASH_TYPE},
        {"P2PKH", PayToPubKeyHash, STANDARD, SERR_NONE},
        {"P2PKHUncompressed", PayToPubKeyHashUncompressed, STANDARD, SERR_NONE},
        {"P2PKHOtherKey", PayToPubKeyHashOtherKey, STANDARD, SERR_EQUALVERIFY_FAILED},
        {"P2PKHUnexpectedWitness", PayToPubKeyHashWithWitness, CONSENSUS, SERR_UNEXPECTED_WITNESS},
        {"P2PKHWitnessIgnoredWithoutRule", PayToPubKeyHashWithWitness, P2SH_ONLY, SERR_NONE},
        {"Multisig2of3", BareMultisig, STANDARD, SERR_NONE},
        {"MultisigDummyOne", BareMultisigDummyOne, NO_FLAGS, SERR_NONE},
        {"MultisigDummyOneNullDummy", BareMultisigDummyOne, CONSENSUS, SERR_NONZERO_DUMMY},
        {"SingleWithoutOutput", SingleWithoutOutput, CONSENSUS, SERR_NONE},
        {"SignatureInScriptPubKey", SignatureInScriptPubKey, CONSENSUS, SERR_NONE},
        {"SignatureInScriptPubKeyConst", SignatureInScriptPubKey, STANDARD, SERR_SIG_IN_SCRIPT_CODE},
        {"CodeSeparator", CodeSeparator, CONSENSUS, SERR_NONE},
        {"CodeSeparatorConst", CodeSeparator, STANDARD, SERR_CODESEPARATOR_IN_LEGACY},

        // Pay to script hash.
        {"P2SH", PayToScriptHash, STANDARD, SERR_NONE},
        {"P2SHNopNotPushOnly", PayToScriptHashNop, CONSENSUS, SERR_SCRIPTSIG_NOT_PUSH_ONLY},
        {"P2SHNopWithoutRule", PayToScriptHashNop, NO_FLAGS, SERR_NONE},
        {"P2SHFalseRedeem", PayToScriptHashFalseRedeem, CONSENSUS, SERR_FALSE_RESULT},
        {"P2SHFalseRedeemWithoutRule", PayToScriptHashFalseRedeem, NO_FLAGS, SERR_NONE},
        {"P2SHWrongScript", PayToScriptHashWrongScript, CONSENSUS, SERR_FALSE_RESULT},

        // Witness version 0.
        {"P2WPKH", PayToWitnessKeyHash, STANDARD, SERR_NONE},
        {"P2WPKHUncompressed", PayToWitnessKeyHashUncompressed, CONSENSUS, SERR_NONE},
        {"P2WPKHUncompressedPolicy", PayToWitnessKeyHashUncompressed, STANDARD,
         SERR_UNCOMPRESSED_WITNESS_KEY},
        {"P2WPKHWrongAmount", PayToWitnessKeyHashWrongAmount, CONSENSUS, SERR_FALSE_RESULT},
        {"P2WPKHThreeItems", PayToWitnessKeyHashThreeItems, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"P2WPKHNoWitness", PayToWitnessKeyHashNoWitness, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"P2WPKHScriptSig", PayToWitnessKeyHashWithScriptSig, CONSENSUS, SERR_WITNESS_NEEDS_EMPTY_SCRIPTSIG},
        {"P2WSH", PayToWitnessScriptHash, STANDARD, SERR_NONE},
        {"P2WSHMismatch", PayToWitnessScriptHashMismatch, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"P2WSHEmptyWitness", PayToWitnessScriptHashEmpty, CONSENSUS, SERR_EMPTY_WITNESS},
        {"WitnessScriptLeavesTwo", WitnessScriptLeavesTwo, WITNESS, SERR_UNCLEAN_STACK},
        {"WitnessScriptFalse", WitnessScriptFalse, WITNESS, SERR_FALSE_RESULT},
        {"WitnessItemTooBig", WitnessItemTooBig, WITNESS, SERR_PUSH_TOO_BIG},
        {"WitnessItem520", WitnessItem520, WITNESS, SERR_NONE},
        {"WitnessMinimalIf", WitnessMinimalIf, STANDARD, SERR_NON_MINIMAL_IF},
        {"WitnessMinimalIfOff", WitnessMinimalIf, CONSENSUS, SERR_NONE},
        {"WitnessV0WrongLength", WitnessV0WrongLength, WITNESS, SERR_PROGRAM_LENGTH},
        {"WitnessProgramWithoutWitnessRules", WitnessProgramWithoutWitnessRules, P2SH_ONLY, SERR_NONE},
        {"P2SHP2WPKH", WrappedWitnessKeyHash, STANDARD, SERR_NONE},
        {"P2SHP2WPKHPushData1", WrappedWitnessKeyHashPushData1, CONSENSUS, SERR_WITNESS_NEEDS_REDEEM_ONLY},
        {"P2SHP2WPKHWithoutWitnessRules", WrappedWitnessKeyHash, P2SH_ONLY, SERR_NONE},
        {"P2SHP2WSH", WrappedWitnessScriptHash, STANDARD, SERR_NONE},

        // Other versions.
        {"FutureVersion", FutureWitnessVersion, CONSENSUS, SERR_NONE},
        {"FutureVersionDiscouraged", FutureWitnessVersion, STANDARD, SERR_UPGRADABLE_WITNESS_VERSION},
        {"Version1ShortProgram", Version1ShortProgram, CONSENSUS, SERR_NONE},
        {"Version1ShortProgramDiscouraged", Version1ShortProgram, STANDARD, SERR_UPGRADABLE_WITNESS_VERSION},
        {"Anchor", Anchor, STANDARD, SERR_NONE},
        {"AnchorInP2SH", AnchorInP2SH, CONSENSUS, SERR_NONE},
        {"AnchorInP2SHDiscouraged", AnchorInP2SH, STANDARD, SERR_UPGRADABLE_WITNESS_VERSION},
        {"TaprootInP2SH", TaprootInsideP2SH, CONSENSUS, SERR_NONE},
        {"TaprootInP2SHDiscouraged", TaprootInsideP2SH, STANDARD, SERR_UPGRADABLE_WITNESS_VERSION},

        // Taproot key path.
        {"KeyPath", TaprootKeyPathDefault, STANDARD, SERR_NONE},
        {"KeyPathSingleAnyoneCanPay", TaprootKeyPathSingleAcp, STANDARD, SERR_NONE},
        {"KeyPathNone", TaprootKeyPathNone, STANDARD, SERR_NONE},
        {"KeyPathBadSig", TaprootKeyPathBadSig, CONSENSUS, SERR_SCHNORR_INVALID},
        {"KeyPathBadSigWithoutTaproot", TaprootKeyPathBadSig, CONSENSUS & ~SCRIPT_VERIFY_TAPROOT, SERR_NONE},
        {"KeyPathZeroHashType", TaprootKeyPathZeroHashType, CONSENSUS, SERR_SCHNORR_HASH_TYPE},
        {"KeyPathShortSig", TaprootKeyPathShortSig, CONSENSUS, SERR_SCHNORR_SIZE},
        {"KeyPathWrongAmount", TaprootKeyPathWrongAmount, CONSENSUS, SERR_SCHNORR_INVALID},
        {"EmptyWitness", TaprootEmptyWitness, CONSENSUS, SERR_EMPTY_WITNESS},
        {"KeyPathAnnex", TaprootKeyPathWithAnnex, STANDARD, SERR_NONE},
        {"KeyPathUnsignedAnnex", TaprootKeyPathUnsignedAnnex, CONSENSUS, SERR_SCHNORR_INVALID},
        {"LoneItemStartingWith50", TaprootLoneItemStartingWith50, CONSENSUS, SERR_SCHNORR_SIZE},

        // Taproot script path.
        {"ScriptPath", ScriptPath, STANDARD, SERR_NONE},
        {"ScriptPathSiblings", ScriptPathWithSiblings, STANDARD, SERR_NONE},
        {"ScriptPath128Nodes", ScriptPathDeepest, STANDARD, SERR_NONE},
        {"ScriptPathWrongParity", ScriptPathWrongParity, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"ScriptPathOtherLeaf", ScriptPathOtherLeaf, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"Control32", Control32, CONSENSUS, SERR_CONTROL_BLOCK_SIZE},
        {"Control34", Control34, CONSENSUS, SERR_CONTROL_BLOCK_SIZE},
        {"Control4161", Control4161, CONSENSUS, SERR_CONTROL_BLOCK_SIZE},
        {"Control4129", Control4129Mismatch, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"ScriptPathCodeSeparator", ScriptPathCodeSeparator, STANDARD, SERR_NONE},
        {"ScriptPathCodeSeparatorUnsigned", ScriptPathCodeSeparatorUnsigned, CONSENSUS, SERR_SCHNORR_INVALID},
        {"ScriptPathAnnex", ScriptPathAnnex, STANDARD, SERR_NONE},
        {"UnknownLeafVersion", UnknownLeafVersion, CONSENSUS, SERR_NONE},
        {"UnknownLeafVersionDiscouraged", UnknownLeafVersion, STANDARD, SERR_UPGRADABLE_LEAF_VERSION},
        {"UnknownLeafVersionWrongParity", UnknownLeafVersionWrongParity, CONSENSUS, SERR_PROGRAM_MISMATCH},
        {"SuccessAfterReturn", SuccessOpcodeAfterReturn, CONSENSUS, SERR_NONE},
        {"SuccessDiscouraged", SuccessOpcodeAfterReturn, STANDARD, SERR_SUCCESS_OPCODE},
        {"SuccessAfterTruncatedPush", SuccessOpcodeAfterTruncatedPush, CONSENSUS, SERR_UNKNOWN_OPCODE},
        {"Success0xbb", SuccessOpcode0xbb, CONSENSUS, SERR_NONE},
        {"TapscriptMultisig", TapscriptCheckMultisig, CONSENSUS, SERR_TAPSCRIPT_MULTISIG},
        {"TapscriptTooManyItems", TapscriptTooManyItems, CONSENSUS, SERR_STACK_TOO_BIG},
        {"Tapscript1000Items", TapscriptManyItemsDropped, CONSENSUS, SERR_NONE},
        {"TapscriptItemTooBig", TapscriptItemTooBig, CONSENSUS, SERR_PUSH_TOO_BIG},
        {"TapscriptUncleanStack", TapscriptUncleanStack, CONSENSUS, SERR_UNCLEAN_STACK},
        {"TapscriptFalse", TapscriptFalse, CONSENSUS, SERR_FALSE_RESULT},
        {"TapscriptNonMinimalIf", TapscriptNonMinimalIf, CONSENSUS, SERR_TAPSCRIPT_NON_MINIMAL_IF},
        {"TapscriptEmptySig", TapscriptEmptySigFalse, CONSENSUS, SERR_FALSE_RESULT},
        {"TapscriptBudgetExact", TapscriptBudgetExact, CONSENSUS, SERR_NONE},
        {"TapscriptBudgetExceeded", TapscriptBudgetExceeded, CONSENSUS, SERR_SIG_BUDGET_EXCEEDED},
        {"TapscriptBudget150", TapscriptBudget150, CONSENSUS, SERR_NONE},
        {"TapscriptBudget149", TapscriptBudget149, CONSENSUS, SERR_SIG_BUDGET_EXCEEDED},
    };
}

class VerifyInputScriptsTest : public testing::TestWithParam<VerifyCase>
{
};

TEST_P(VerifyInputScriptsTest, Outcome)
{
    const VerifyCase& vc = GetParam();
    Ctx ctx;
    Spend spend = vc.build(ctx);
    ctx.m_spent_script = spend.script_pubkey;
    if (spend.amount_override) ctx.m_amount = *spend.amount_override;

    CMutableTransaction mtx = ctx.tx;
    mtx.vin[ctx.m_in].scriptSig = spend.script_sig;
    mtx.vin[ctx.m_in].scriptWitness.stack = spend.witness;
    const CTransaction tx{mtx};
    PrecomputedTransactionData data;
    data.Prepare(tx, ctx.SpentOutputs());
    const TransactionSignatureChecker checker{&tx, ctx.m_in, ctx.m_amount, &data, MissingDataBehavior::ABORT};

    ScriptError_t error = SERR_UNKNOWN;
    const bool ok = VerifyInputScripts(spend.script_sig, spend.script_pubkey, &tx.vin[ctx.m_in].scriptWitness,
                                       vc.flags, checker, &error);
    EXPECT_EQ(error, vc.error) << ScriptErrorMessage(error);
    EXPECT_EQ(ok, vc.error == SERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyInputScriptsTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<VerifyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(VerifyInputScriptsTest, MissingWitnessIsTheEmptyOne)
{
    const BaseSignatureChecker checker;
    ScriptError_t error;
    EXPECT_TRUE(VerifyInputScripts(S("51"), S(""), nullptr, STANDARD, checker, &error));
    EXPECT_EQ(error, SERR_NONE);
    EXPECT_FALSE(
        VerifyInputScripts(S(""), S("0014" + std::string(40, '1')), nullptr, CONSENSUS, checker, &error));
    EXPECT_EQ(error, SERR_PROGRAM_MISMATCH);
    EXPECT_FALSE(
        VerifyInputScripts(S(""), S("0020" + std::string(64, '1')), nullptr, CONSENSUS, checker, &error));
    EXPECT_EQ(error, SERR_EMPTY_WITNESS);
}

TEST(VerifyInputScriptsDeathTest, InconsistentFlagsStop)
{
    const BaseSignatureChecker checker;
    EXPECT_DEATH(VerifyInputScripts(S("51"), S(""), nullptr, SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_WITNESS,
                                    checker),
                 "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
    EXPECT_DEATH(
        VerifyInputScripts(S("51"), S(""), nullptr, SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_P2SH, checker),
        "\\(flags & SCRIPT_VERIFY_WITNESS\\) != 0");
    EXPECT_DEATH(VerifyInputScripts(S("51"), S(""), nullptr, SCRIPT_VERIFY_WITNESS, checker),
                 "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
}

TEST(VerifyInputScriptsTest, KeyPathFailureWithoutDataIsNotReportedAsSuccess)
{
    // A signer's checker without precomputed data fails softly; the code
    // must not be the "No error" left by the earlier scripts.
    Ctx ctx;
    Spend spend = TaprootKeyPathDefault(ctx);
    CMutableTransaction mtx = ctx.tx;
    mtx.vin[0].scriptWitness.stack = spend.witness;
    const MutableTransactionSignatureChecker checker{&mtx, 0, ctx.m_amount, MissingDataBehavior::FAIL};
    ScriptError_t error = SERR_NONE;
    CScriptWitness witness;
    witness.stack = spend.witness;
    EXPECT_FALSE(
        VerifyInputScripts(spend.script_sig, spend.script_pubkey, &witness, CONSENSUS, checker, &error));
    EXPECT_NE(error, SERR_NONE);
}

// ---------------------------------------------------------------------------
// Taproot tree hashes
// ---------------------------------------------------------------------------

uint256 Tagged(const std::string& tag, const Bytes& msg)
{
    const uint256 t = Sha256Of(Bytes(tag.begin(), tag.end()));
    return Sha256Of(Concat({AsBytes(t), AsBytes(t), msg}));
}

TEST(TaprootHashesTest, LeafHash)
{
    const Bytes script = B("20" + std::string(64, '7') + "ac");
    EXPECT_EQ(TapLeafHash(0xc0, script), Tagged("TapLeaf", Concat({B("c0"), B("22"), script})));
    const Bytes long_script(300, 0x61);
    EXPECT_EQ(TapLeafHash(0xc2, long_script), Tagged("TapLeaf", Concat({B("c2"), B("fd2c01"), long_script})));
}

TEST(TaprootHashesTest, BranchHashSortsItsInputs)
{
    const Bytes a = AsBytes(Sha256Of(B("01")));
    const Bytes b = AsBytes(Sha256Of(B("02")));
    const Bytes& lo = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? a : b;
    const Bytes& hi = &lo == &a ? b : a;
    EXPECT_EQ(TapBranchHash(a, b), TapBranchHash(b, a));
    EXPECT_EQ(TapBranchHash(a, b), Tagged("TapBranch", Concat({lo, hi})));
    EXPECT_EQ(TapBranchHash(a, a), Tagged("TapBranch", Concat({a, a})));
}

TEST(TaprootHashesTest, MerkleRootFromPath)
{
    const uint256 leaf = Sha256Of(B("aa"));
    const Bytes n1 = AsBytes(Sha256Of(B("bb")));
    const Bytes n2 = AsBytes(Sha256Of(B("cc")));
    const Bytes control = Concat({B("c0"), Bytes(32, 9), n1, n2});
    EXPECT_EQ(TaprootMerkleRootFromPath(control, leaf), TapBranchHash(TapBranchHash(leaf, n1), n2));
    EXPECT_EQ(TaprootMerkleRootFromPath(Concat({B("c0"), Bytes(32, 9)}), leaf), leaf);
    EXPECT_DEATH(TaprootMerkleRootFromPath(Bytes(32), leaf),
                 "control.size\\(\\) >= TAPROOT_CONTROL_BASE_SIZE");
    EXPECT_DEATH(TaprootMerkleRootFromPath(Bytes(34), leaf),
                 "\\(control.size\\(\\) - TAPROOT_CONTROL_BASE_SIZE\\) % TAPROOT_CONTROL_NODE_SIZE == 0");
    EXPECT_DEATH(TaprootMerkleRootFromPath(Bytes(4161), leaf),
                 "control.size\\(\\) <= TAPROOT_CONTROL_MAX_SIZE");
}

} // namespace
