// Miniscript satisfaction: for trees of every fragment, in both script
// contexts, with every subset of signers, preimages and met time locks, the
// produced witness passes the interpreter (real signatures over real
// signature hashes) and stays within the node's bounds, and the
// dissatisfaction fails without aborting. Then the choices and marks of
// single fragments, and the work bound on large trees.
#include <common/keys/key.h>
#include <common/policy/policy.h>
#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <common/script/miniscript_satisfy.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script_error.h>
#include <consensus/serialize/hash.h>
#include <crypto/hash/ripemd160.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/miniscript_builders.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::Node;
using miniscript::operator""_mst;
using miniscript::internal::InputResult;
using miniscript::internal::InputStack;
using mstest::Build;
using mstest::Subs;
using Bytes = std::vector<unsigned char>;

// The byte depends on the fragment, so the hash kinds get different preimages and one handed to
// the wrong kind does not match. The length of 32 matters: miniscript's hash fragments check the
// size of the preimage before they hash it.
Bytes Preimage(Fragment f) { return Bytes(32, static_cast<unsigned char>(0x40 + static_cast<int>(f))); }

// Gives the hash that a fragment of kind f commits to. Four kinds are covered, and the last one is
// the default case, so a fragment that is no hash kind also gets a HASH160 result instead of an
// error.
Bytes HashOf(Fragment f, const Bytes& preimage)
{
    // This first digest is the answer for SHA256 and the input of the second round for HASH256.
    // The two 20-byte kinds start again from the preimage.
    Bytes sha(32);
    Sha256Hasher{}.Append(preimage.data(), preimage.size()).Digest(sha.data());
    switch (f) {
    case Fragment::SHA256:
        return sha;
    case Fragment::HASH256: {
        Bytes out(32);
        Sha256Hasher{}.Append(sha.data(), sha.size()).Digest(out.data());
        return out;
    }
    case Fragment::RIPEMD160: {
        Bytes out(20);
        Ripemd160Hasher{}.Append(preimage.data(), preimage.size()).Digest(out.data());
        return out;
    }
    default: {
        const uint160 h = Hash160(preimage);
        return Bytes(h.begin(), h.end());
    }
    }
}

// The tree commits to the hash of the fixed preimage for f, which lets TxSatisfier::Lookup
// recompute the same pair without a table.
template<typename Key> Node<Key> HashNode(Fragment f) { return Build<Key>::Hash(f, HashOf(f, Preimage(f))); }

// Value of the output being spent. Both kinds of signature hash commit to it, so the signer, the
// prepared transaction data and the verifying checker must all use this one constant; a different
// value in one of them makes every signature fail.
constexpr CAmount AMOUNT = 100000;

/** What the signer of one attempt has. */
struct Available
{
    std::set<char> signers;
    // Kinds, not single hashes: two nodes of the same kind share one preimage, so they are
    // available together or not at all.
    std::set<Fragment> preimages;
    // Zero stands for no relative lock and is replaced in Spend::Attempt; other values go into the
    // input as they are.
    uint32_t sequence{0};
    uint32_t lock_time{0};
};

/** A signing context over a real transaction: signatures by the letter keys
 *  over the input's real signature hash, preimages by hash, and the time
 *  locks as the interpreter judges them for this transaction. */
template<typename KeyT> class TxSatisfier
{
public:
    using Key = KeyT;
    static constexpr bool TAP = std::is_same_v<Key, XOnlyPubKey>;

    // Apart from the leaf hash, the arguments are kept by reference, and the checker holds
    // pointers to the transaction and its prepared data. All of them must outlive this object, as
    // the locals in Spend::Attempt do.
    TxSatisfier(const CMutableTransaction& tx, const CScript& script, const uint256& leaf_hash,
                const PrecomputedTransactionData& txdata, const Available& available)
        : m_tx{tx}, m_script{script}, m_leaf_hash{leaf_hash}, m_txdata{txdata},
          m_available{available}, m_checker{&m_tx, 0, AMOUNT, &m_txdata, MissingDataBehavior::FAIL}
    {}

    // Signs for the keys behind the letters in signers. Answers NO for another key, for a key
    // without a known secret, and when hashing or signing fails, so the caller sees one kind of
    // refusal.
    Availability Sign(const Key& key, Bytes& sig) const
    {
        const auto& keys = test::LetterKeys::Get();
        bool allowed = false;
        for (char c : m_available.signers)
            allowed |= keys.template Of<Key>(c) == key;
        if (!allowed) return Availability::NO;
        const CKey* secret = keys.SecretOf(key);
        if (secret == nullptr) return Availability::NO;
        if constexpr (TAP) {
            // The tapscript signature hash reads these fields, and the init flags tell it that
            // they have been filled in. The position 0xFFFFFFFF means that no OP_CODESEPARATOR has
            // been executed; the interpreter must arrive at the same values or the signature does
            // not match.
            ScriptExecData execdata;
            execdata.m_annex_init = true;
            execdata.m_tapleaf_hash_init = true;
            execdata.m_tapleaf_hash = m_leaf_hash;
            execdata.m_codeseparator_pos_init = true;
            execdata.m_codeseparator_pos = 0xFFFFFFFF;
            uint256 hash;
            if (!ComputeTaprootSignatureHash(hash, execdata, m_tx, 0, SIGHASH_DEFAULT, SigVersion::TAPSCRIPT,
                                             m_txdata, MissingDataBehavior::FAIL)) {
                return Availability::NO;
            }
            // With SIGHASH_DEFAULT the signature is exactly 64 bytes and carries no hash type
            // byte, unlike the ECDSA branch below.
            sig.resize(64);
            if (!secret->SignVip340(hash, sig, nullptr, uint256{})) return Availability::NO;
        } else {
            // For witness version 0 the signature covers the whole witness script and the amount,
            // so m_script must be the very script that Verify later puts in the witness.
            const uint256 hash = ComputeSignatureHash(m_script, m_tx, 0, SIGHASH_ALL, AMOUNT,
                                                      SigVersion::WITNESS_V0, &m_txdata);
            if (!secret->SignEcdsa(hash, sig)) return Availability::NO;
            // The interpreter takes the last byte of an ECDSA signature as its hash type, so it
            // must name the type used for the hash above.
            sig.push_back(SIGHASH_ALL);
        }
        return Availability::YES;
    }
    Bytes KeyBytes(const Key& key) const { return Bytes(key.begin(), key.end()); }
    // Both lock checks ask the same kind of checker that Verify runs the script with, so the
    // satisfier and the interpreter cannot disagree about units, the transaction version or a
    // final sequence.
    bool CheckOlder(uint32_t k) const { return m_checker.CheckSequence(ScriptNum(k)); }
    bool CheckAfter(uint32_t k) const { return m_checker.CheckLockTime(ScriptNum(k)); }
    // Two conditions must hold: the kind is granted in this attempt, and the hash is the one made
    // from the fixed preimage. A node that commits to some other hash gets NO even when its kind
    // is granted.
    Availability Lookup(Fragment f, const Bytes& hash, Bytes& preimage) const
    {
        if (!m_available.preimages.count(f) || HashOf(f, Preimage(f)) != hash) return Availability::NO;
        preimage = Preimage(f);
        return Availability::YES;
    }
    Availability LookupSha256Preimage(const Bytes& h, Bytes& p) const
    {
        return Lookup(Fragment::SHA256, h, p);
    }
    Availability LookupHash256Preimage(const Bytes& h, Bytes& p) const
    {
        return Lookup(Fragment::HASH256, h, p);
    }
    Availability LookupRipemd160Preimage(const Bytes& h, Bytes& p) const
    {
        return Lookup(Fragment::RIPEMD160, h, p);
    }
    Availability LookupHash160Preimage(const Bytes& h, Bytes& p) const
    {
        return Lookup(Fragment::HASH160, h, p);
    }

private:
    const CMutableTransaction& m_tx;
    const CScript& m_script;
    const uint256 m_leaf_hash;
    const PrecomputedTransactionData& m_txdata;
    const Available& m_available;
    // Must stay declared after m_tx and m_txdata: members are initialised in declaration order,
    // and the checker's initialiser takes the addresses of what those references are bound to.
    GenericTransactionSignatureChecker<CMutableTransaction> m_checker;
};

/** The output a tree locks, and attempts to spend it. */
template<typename Key> class Spend
{
public:
    static constexpr bool TAP = std::is_same_v<Key, XOnlyPubKey>;

    // Builds the output script once, so that all attempts on a tree spend the same output. The
    // node is kept by reference and must outlive this object.
    explicit Spend(const Node<Key>& node) : m_node{node}
    {
        m_script = node.ToScript(test::LetterKeyContext<Key>{});
        if constexpr (TAP) {
            // The script is the only leaf of the taproot tree, so its leaf hash is also the root
            // that the internal key is tweaked with, and the control block needs no path after the
            // key.
            m_leaf_hash = TapLeafHash(TAPSCRIPT_LEAF_VERSION, std::span{m_script.data(), m_script.size()});
            const XOnlyPubKey internal = test::LetterKeys::Get().XOnly('Z');
            const auto output = internal.TweakForTaproot(&m_leaf_hash);
            // The lowest bit of the first control byte carries the parity of the tweaked output
            // key. The interpreter needs it to check the tweak, so it has to come from the same
            // result as the key in m_spk.
            m_control.push_back(TAPSCRIPT_LEAF_VERSION | (output->second ? 1 : 0));
            m_control.insert(m_control.end(), internal.begin(), internal.end());
            m_spk << OP_1 << std::span<const unsigned char>{output->first.begin(), output->first.size()};
        } else {
            // A P2WSH output holds a single SHA256 of the script, not the double hash used for
            // transaction ids.
            Bytes hash(32);
            Sha256Hasher{}.Append(m_script.data(), m_script.size()).Digest(hash.data());
            m_spk << OP_0 << std::span<const unsigned char>{hash};
        }
    }

    struct Outcome
    {
        InputResult result;
        // Stays false when there is no satisfaction as well as when one fails to verify, so read
        // it together with result.sat.available.
        bool sat_verifies{false};
        // True only if a dissatisfaction exists and the script runs to its end with a false
        // result. An abort on the way leaves it false.
        bool nsat_fails_cleanly{false};
    };

    // Builds a transaction for the given sequence and lock time, asks the node for both of its
    // witnesses and runs each through the interpreter. The transaction must be complete before
    // txdata is prepared, and txdata before the satisfier signs.
    Outcome Attempt(const Available& available) const
    {
        CMutableTransaction tx;
        // Relative locks are enforced for version 2 and up; with version 1 no older() could be
        // met.
        tx.version = 2;
        tx.nLockTime = available.lock_time;
        // A sequence of 0 would itself be a relative lock of zero blocks, so it is replaced.
        // 0xfffffffe has the top bit set, which switches relative locks off and makes older()
        // fail, yet it is not the final value 0xffffffff, which would make after() fail whatever
        // nLockTime says.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3}, CScript{},
                            available.sequence == 0 ? 0xfffffffe : available.sequence);
        tx.vout.emplace_back(AMOUNT - 1000, CScript{} << OP_1);
        PrecomputedTransactionData txdata;
        // Caches hashes over the inputs, sequences and outputs, so later changes to those would
        // make it stale. The spent output is passed in because the taproot signature hash commits
        // to its amount and script.
        txdata.Prepare(tx, {CTxOut{AMOUNT, m_spk}}, true);
        const TxSatisfier<Key> satisfier{tx, m_script, m_leaf_hash, txdata, available};
        Outcome out{m_node.ProduceInput(satisfier)};
        out.sat_verifies =
            out.result.sat.available == Availability::YES && Verify(tx, out.result.sat, txdata, nullptr);
        ScriptError_t error = SERR_NONE;
        // The order of the operands matters: error holds a meaningful value only after Verify has
        // run. Requiring SERR_FALSE_RESULT separates a script that ends with false from one that
        // stops early, for instance in a failed VERIFY.
        out.nsat_fails_cleanly = out.result.nsat.available == Availability::YES &&
                                 !Verify(tx, out.result.nsat, txdata, &error) && error == SERR_FALSE_RESULT;
        return out;
    }

private:
    // Takes the transaction by value, so the witness written here does not leak into the next
    // check. The prepared txdata still fits the copy, since the hashes cached in it do not cover
    // the witness.
    bool Verify(CMutableTransaction tx, const InputStack& stack, const PrecomputedTransactionData& txdata,
                ScriptError_t* error) const
    {
        auto& witness = tx.vin[0].scriptWitness.stack;
        // The witness runs from the bottom of the stack to the top: first the script's arguments,
        // then the script itself and, for taproot, the control block as the last element.
        witness = stack.stack.ToVector();
        witness.emplace_back(m_script.begin(), m_script.end());
        if constexpr (TAP) witness.push_back(m_control);
        const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, 0, AMOUNT, &txdata,
                                                                              MissingDataBehavior::FAIL};
        return VerifyInputScripts(CScript{}, m_spk, &tx.vin[0].scriptWitness, POLICY_VERIFY_FLAGS, checker,
                                  error);
    }

    const Node<Key>& m_node;
    CScript m_script;
    // Filled in for tapscript only. For P2WSH it keeps its default and is passed on, but the ECDSA
    // branch of the signer does not read it.
    uint256 m_leaf_hash;
    Bytes m_control;
    CScript m_spk;
};

/** The letters, hash kinds and lock values a tree uses. */
template<typename Key>
void Collect(const Node<Key>& node, std::set<char>& letters, std::set<Fragment>& hashes,
             std::set<uint32_t>& older, std::set<uint32_t>& after)
{
    // Walks the whole tree for its side effects on the four sets; the int result is there because
    // TreeEval wants a value per node. Sets drop repeats, which keeps the number of combinations
    // in CheckEverySubset down.
    const auto& keys = test::LetterKeys::Get();
    node.template TreeEval<int>([&](const Node<Key>& n, std::span<int>) {
        for (const auto& key : n.key_args)
            for (char c = 'A'; c <= 'Z'; ++c)
                if (keys.template Of<Key>(c) == key) letters.insert(c);
        // A non-empty hash argument is what marks a hash fragment here, so kind is one of the four
        // that Preimage and HashOf are meant for.
        if (!n.hash_arg.empty()) hashes.insert(n.kind);
        if (n.kind == Fragment::OLDER) older.insert(n.k);
        if (n.kind == Fragment::AFTER) after.insert(n.k);
        return 0;
    });
}

// Counts a bit mask through all combinations: {A, B} gives masks 0 to 3, that is {}, {A}, {B} and
// {A, B}. An empty set gives one empty subset, not none, so the nested loops that use this still
// run once. The number of items must stay well below the bit width of size_t.
template<typename T> std::vector<std::set<T>> Subsets(const std::set<T>& all)
{
    const std::vector<T> items(all.begin(), all.end());
    std::vector<std::set<T>> out;
    for (size_t mask = 0; mask < (size_t{1} << items.size()); ++mask) {
        std::set<T> s;
        for (size_t i = 0; i < items.size(); ++i)
            if (mask & (size_t{1} << i)) s.insert(items[i]);
        out.push_back(std::move(s));
    }
    return out;
}

// Tries every mix of signers, preimages, sequences and lock times the tree can tell apart. For
// andor(pk(A),older(10),and_v(v:hash160,pk(B))) that is 4 signer sets, 2 preimage sets, 2
// sequences and 1 lock time, so 16 attempts. The product grows fast, so trees passed here should
// stay small.
template<typename Key> void CheckEverySubset(const std::string& name, const Node<Key>& node)
{
    SCOPED_TRACE(name);
    // A failed ASSERT returns from this function alone, so the caller's loop goes on with the next
    // tree.
    ASSERT_TRUE(node.IsWellFormedTopLevel());
    std::set<char> letters;
    std::set<Fragment> hashes;
    // The zero entries add the attempts in which no lock is met, and they keep the loops running
    // for trees without locks.
    std::set<uint32_t> older{0};
    std::set<uint32_t> after{0};
    Collect(node, letters, hashes, older, after);
    const Spend<Key> spend{node};
    int satisfied = 0;
    for (const auto& signers : Subsets(letters)) {
        for (const auto& preimages : Subsets(hashes)) {
            for (uint32_t sequence : older) {
                for (uint32_t lock_time : after) {
                    const Available available{signers, preimages, sequence, lock_time};
                    const auto out = spend.Attempt(available);
                    const InputStack& sat = out.result.sat;
                    const InputStack& nsat = out.result.nsat;
                    if (sat.available == Availability::YES) {
                        ++satisfied;
                        // A satisfaction reported as available must pass the interpreter even if
                        // it is marked malleable; the mark only exempts it from the bounds below.
                        EXPECT_TRUE(out.sat_verifies) << signers.size() << " signers";
                        // The bounds count the witnesses a signer may use:
                        // those no third party can change.
                        if (!sat.malleable) {
                            EXPECT_TRUE(node.witness_bounds.satisfy.valid);
                            EXPECT_LE(sat.size, node.witness_bounds.satisfy.value);
                            // The net stack effect is what the script takes off the stack minus
                            // what it leaves, and it leaves one result, hence the plus one. For
                            // multi_a over 999 keys the net is 998 and the witness has 999
                            // elements.
                            EXPECT_LE(sat.stack.size(),
                                      static_cast<size_t>(node.stack_bounds.satisfy.net + 1));
                        }
                        // A satisfaction that needs a signature has one.
                        EXPECT_TRUE(sat.has_sig || !(node.type << "s"_mst));
                    }
                    if (nsat.available == Availability::YES) {
                        EXPECT_TRUE(out.nsat_fails_cleanly);
                        // Non-canonical dissatisfactions are exempt as well. A thresh with some,
                        // but not the required number of, children satisfied is one: it is valid
                        // to the interpreter, but it is no witness the bounds are meant to cover.
                        if (!nsat.malleable && !nsat.non_canon) {
                            EXPECT_TRUE(node.witness_bounds.dissatisfy.valid);
                            EXPECT_LE(nsat.size, node.witness_bounds.dissatisfy.value);
                            // A net of -1 is possible here: the script then leaves its result
                            // without taking anything, and the witness must be empty.
                            EXPECT_LE(nsat.stack.size(),
                                      static_cast<size_t>(node.stack_bounds.dissatisfy.net + 1));
                        }
                    }
                    // Type d: a dissatisfaction always exists and needs no
                    // signature.
                    if (node.type << "d"_mst) {
                        // Unlike the checks above, this holds for every attempt, including the one
                        // with no signers, no preimages and no lock met.
                        EXPECT_EQ(nsat.available, Availability::YES);
                        EXPECT_FALSE(nsat.has_sig);
                    }
                }
            }
        }
    }
    // Most checks above run only when a witness is available, so a satisfier that answered NO each
    // time would pass them. This makes sure that at least one attempt was satisfied.
    EXPECT_GT(satisfied, 0);
}

// Every tree here must be well formed as a top level in the script context of Key, and satisfiable
// by some mix of its own letters, hashes and locks, or CheckEverySubset fails.
template<typename Key> std::vector<std::pair<std::string, Node<Key>>> SatisfiableTrees()
{
    using W = Build<Key>;
    const bool tap = std::is_same_v<Key, XOnlyPubKey>;
    std::vector<std::pair<std::string, Node<Key>>> trees;
    const auto add = [&](std::string name, Node<Key> node) {
        trees.emplace_back(std::move(name), std::move(node));
    };
    add("pk(A)", W::Pk('A'));
    add("pkh(A)", W::Pkh('A'));
    add("j:pk(A)", W::J(W::Pk('A')));
    add("n:pk(A)", W::Nz(W::Pk('A')));
    add("d:v:older(10)", W::D(W::V(W::Older(10))));
    add("and_v(v:pk(A),pk(B))", W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Pk('B')));
    add("and_v(v:pk(A),older(10))", W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Older(10)));
    add("and_v(v:pk(A),after(100))", W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::After(100)));
    // Lock values from 500000000 up are times and smaller ones are block heights, and the two
    // kinds do not satisfy each other. With after(100) above, both kinds are covered.
    add("and_v(v:pk(A),after(500000001))", W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::After(500000001)));
    add("and_v(v:sha256,pk(A))", W::Two(Fragment::AND_V, W::V(HashNode<Key>(Fragment::SHA256)), W::Pk('A')));
    add("and_b(pk(A),s:pk(B))", W::Two(Fragment::AND_B, W::Pk('A'), W::S(W::Pk('B'))));
    add("and_b(pk(A),a:hash256)",
        W::Two(Fragment::AND_B, W::Pk('A'), W::A(HashNode<Key>(Fragment::HASH256))));
    add("or_b(pk(A),s:pk(B))", W::Two(Fragment::OR_B, W::Pk('A'), W::S(W::Pk('B'))));
    add("or_b(sha256,a:pk(A))", W::Two(Fragment::OR_B, HashNode<Key>(Fragment::SHA256), W::A(W::Pk('A'))));
    add("and_v(or_c(pk(A),v:ripemd160),pk(B))",
        W::Two(Fragment::AND_V, W::Two(Fragment::OR_C, W::Pk('A'), W::V(HashNode<Key>(Fragment::RIPEMD160))),
               W::Pk('B')));
    add("or_d(pk(A),pk(B))", W::Two(Fragment::OR_D, W::Pk('A'), W::Pk('B')));
    add("or_d(pk(A),and_v(v:pkh(B),older(10)))",
        W::Two(Fragment::OR_D, W::Pk('A'), W::Two(Fragment::AND_V, W::V(W::Pkh('B')), W::Older(10))));
    add("or_i(pk(A),pk(B))", W::Two(Fragment::OR_I, W::Pk('A'), W::Pk('B')));
    add("or_i(and_v(v:after(100),pk(A)),pk(B))",
        W::Two(Fragment::OR_I, W::Two(Fragment::AND_V, W::V(W::After(100)), W::Pk('A')), W::Pk('B')));
    // Neither branch needs a signature. At sequence 10 just the first lock is met; at 20 both are,
    // so the choice is open to anyone and the result is marked malleable.
    add("or_i(older(10),older(20))", W::Two(Fragment::OR_I, W::Older(10), W::Older(20)));
    add("andor(pk(A),pk(B),pk(C))", W::AndOr(W::Pk('A'), W::Pk('B'), W::Pk('C')));
    add("andor(pk(A),older(10),and_v(v:hash160,pk(B)))",
        W::AndOr(W::Pk('A'), W::Older(10),
                 W::Two(Fragment::AND_V, W::V(HashNode<Key>(Fragment::HASH160)), W::Pk('B'))));
    add("thresh(2,pk(A),s:pk(B),s:pk(C))",
        W::Thresh(2, Subs(W::Pk('A'), W::S(W::Pk('B')), W::S(W::Pk('C')))));
    add("thresh(2,pk(A),a:pk(B),sln:older(10))",
        W::Thresh(2, Subs(W::Pk('A'), W::A(W::Pk('B')), W::S(W::L(W::Nz(W::Older(10)))))));
    add("thresh(1,pkh(A),a:pk(B))", W::Thresh(1, Subs(W::Pkh('A'), W::A(W::Pk('B')))));
    // The key-list fragment depends on the context: multi uses OP_CHECKMULTISIG, which tapscript
    // disables, and multi_a uses OP_CHECKSIGADD, which exists only there.
    if (tap) {
        add("multi_a(2,A,B,C)", W::Multi(Fragment::MULTI_A, 2, "ABC"));
        add("multi_a(1,A)", W::Multi(Fragment::MULTI_A, 1, "A"));
        add("and_v(v:multi_a(1,A,B),pk(C))",
            W::Two(Fragment::AND_V, W::V(W::Multi(Fragment::MULTI_A, 1, "AB")), W::Pk('C')));
    } else {
        add("multi(2,A,B,C)", W::Multi(Fragment::MULTI, 2, "ABC"));
        add("multi(1,A)", W::Multi(Fragment::MULTI, 1, "A"));
        add("and_v(v:multi(1,A,B),pk(C))",
            W::Two(Fragment::AND_V, W::V(W::Multi(Fragment::MULTI, 1, "AB")), W::Pk('C')));
    }
    return trees;
}

class MiniscriptSatisfyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

TEST_F(MiniscriptSatisfyTest, EverySubsetP2wsh)
{
    // The temporary vector lives until the loop ends, so the reference that Spend keeps to node
    // stays valid for all attempts on it.
    for (const auto& [name, node] : SatisfiableTrees<CPubKey>())
        CheckEverySubset(name, node);
}

TEST_F(MiniscriptSatisfyTest, EverySubsetTapscript)
{
    for (const auto& [name, node] : SatisfiableTrees<XOnlyPubKey>())
        CheckEverySubset(name, node);
}

/** A context without a transaction: each letter key signs with a fixed
 *  signature of a chosen length; locks and preimages as configured. */
struct FakeSatisfier
{
    using Key = CPubKey;
    // Signature length per letter. A letter missing from the map cannot sign, unless it is in
    // maybe.
    std::map<char, size_t> sig_sizes;
    std::set<char> maybe;
    // One switch for all relative locks: the value in the node is ignored, so older(10) and
    // older(20) are met together.
    bool older_ok{false};
    bool after_ok{false};
    bool has_preimage{false};

    // Searches the 26 letter keys for the one given. The fallback '?' is no letter key, so Sign
    // answers NO for an unknown key as long as the test's sets hold letters only.
    static char Letter(const CPubKey& key)
    {
        for (char c = 'A'; c <= 'Z'; ++c)
            if (test::LetterKeys::Get().Pub(c) == key) return c;
        return '?';
    }
    Availability Sign(const CPubKey& key, Bytes& sig) const
    {
        const char c = Letter(key);
        // Checked first, so a letter that is also in sig_sizes counts as MAYBE. A dummy signature
        // of 72 bytes is still filled in, because the stack's size is worked out from it.
        if (maybe.count(c)) {
            sig = Bytes(72, static_cast<unsigned char>(c));
            return Availability::MAYBE;
        }
        const auto it = sig_sizes.find(c);
        if (it == sig_sizes.end()) return Availability::NO;
        // The signature is the letter repeated, so the expected stacks in the tests show which key
        // signed at which position.
        sig = Bytes(it->second, static_cast<unsigned char>(c));
        return Availability::YES;
    }
    Bytes KeyBytes(const CPubKey& key) const { return Bytes(key.begin(), key.end()); }
    bool CheckOlder(uint32_t) const { return older_ok; }
    bool CheckAfter(uint32_t) const { return after_ok; }
    // Gives the same 32 bytes for any hash. That is enough here, since these stacks are compared
    // and not run through the interpreter.
    Availability Preimage(Bytes& p) const
    {
        if (!has_preimage) return Availability::NO;
        p = Bytes(32, 0x99);
        return Availability::YES;
    }
    Availability LookupSha256Preimage(const Bytes&, Bytes& p) const { return Preimage(p); }
    Availability LookupHash256Preimage(const Bytes&, Bytes& p) const { return Preimage(p); }
    Availability LookupRipemd160Preimage(const Bytes&, Bytes& p) const { return Preimage(p); }
    Availability LookupHash160Preimage(const Bytes&, Bytes& p) const { return Preimage(p); }
};

// Must match the bytes that FakeSatisfier::Sign produces for the same letter and length.
Bytes Sig(char c, size_t n) { return Bytes(n, static_cast<unsigned char>(c)); }
Bytes KeyOf(char c)
{
    const CPubKey& k = test::LetterKeys::Get().Pub(c);
    return Bytes(k.begin(), k.end());
}

TEST_F(MiniscriptSatisfyTest, SingleFragments)
{
    using W = Build<CPubKey>;
    FakeSatisfier none;
    FakeSatisfier a;
    a.sig_sizes = {{'A', 72}};

    const auto pk_none = W::PkK('A').ProduceInput(none);
    EXPECT_EQ(pk_none.sat.available, Availability::NO);
    EXPECT_EQ(pk_none.nsat.stack.ToVector(), std::vector<Bytes>{Bytes{}});

    const auto pkh = W::PkH('A').ProduceInput(a);
    // ToVector lists the stack from bottom to top, so the key comes last: the script looks at the
    // key first and at the signature, here an empty one, after it.
    EXPECT_EQ(pkh.nsat.stack.ToVector(), (std::vector<Bytes>{Bytes{}, KeyOf('A')}));
    EXPECT_EQ(pkh.sat.stack.ToVector(), (std::vector<Bytes>{Sig('A', 72), KeyOf('A')}));
    EXPECT_TRUE(pkh.sat.has_sig);
    EXPECT_EQ(W::PkH('A').ProduceInput(none).sat.available, Availability::NO);

    const auto older = W::Older(10).ProduceInput(none);
    EXPECT_EQ(older.sat.available, Availability::NO);
    // An unmet lock aborts the script instead of leaving a false value, so there is no
    // dissatisfaction either.
    EXPECT_EQ(older.nsat.available, Availability::NO);

    const auto hash = W::Hash(Fragment::SHA256, Bytes(32, 1)).ProduceInput(none);
    EXPECT_EQ(hash.sat.available, Availability::NO);
    // The wrong preimage must still be 32 bytes long to get past the size check. Any other wrong
    // value of that length would serve as well, which is why the result is malleable.
    EXPECT_EQ(hash.nsat.stack.ToVector(), std::vector<Bytes>{Bytes(32, 0)});
    EXPECT_TRUE(hash.nsat.malleable);

    // or_i of two signed branches: the smaller witness; on equal sizes the
    // first branch with its selector 1 on top.
    FakeSatisfier ab;
    ab.sig_sizes = {{'A', 72}, {'B', 71}};
    const auto or_i = W::Two(Fragment::OR_I, W::Pk('A'), W::Pk('B'));
    // With one length byte per element, A's branch costs 73 + 2 = 75 bytes and B's 72 + 1 = 73, so
    // B wins. The empty element on top selects the second branch.
    EXPECT_EQ(or_i.ProduceInput(ab).sat.stack.ToVector(), (std::vector<Bytes>{Sig('B', 71), Bytes{}}));
    ab.sig_sizes = {{'A', 71}, {'B', 72}};
    // Now the costs tie: A's branch takes 72 + 2 = 74 bytes and B's 73 + 1 = 74, because the
    // selector 1 is a byte longer than the empty one.
    const auto equal = or_i.ProduceInput(ab).sat;
    EXPECT_EQ(equal.stack.ToVector(), (std::vector<Bytes>{Sig('A', 71), Bytes{1}}));
    EXPECT_FALSE(equal.malleable);

    // Two signature-free choices: malleable. A signature-free one beats a
    // signed one whatever the sizes.
    FakeSatisfier locks;
    locks.older_ok = true;
    locks.sig_sizes = {{'A', 72}};
    EXPECT_TRUE(W::Two(Fragment::OR_I, W::Older(10), W::Older(20)).ProduceInput(locks).sat.malleable);
    const auto mixed = W::Two(Fragment::OR_I, W::Pk('A'), W::Older(10)).ProduceInput(locks).sat;
    // If the signed choice were taken, a third party could replace it with the one that needs no
    // signature. The single empty element is the selector of the second branch.
    EXPECT_FALSE(mixed.has_sig);
    EXPECT_EQ(mixed.stack.ToVector(), std::vector<Bytes>{Bytes{}});

    // thresh(2) over A, B, C with A and C signing.
    FakeSatisfier ac;
    ac.sig_sizes = {{'A', 72}, {'C', 72}};
    const auto thresh = W::Thresh(2, Subs(W::Pk('A'), W::S(W::Pk('B')), W::S(W::Pk('C')))).ProduceInput(ac);
    // The first child runs first, so its element is on top and comes last in the vector. B gets an
    // empty signature, which counts as zero towards the two needed.
    EXPECT_EQ(thresh.sat.stack.ToVector(), (std::vector<Bytes>{Sig('C', 72), Bytes{}, Sig('A', 72)}));
    EXPECT_FALSE(thresh.sat.malleable);
    EXPECT_EQ(thresh.nsat.stack.ToVector(), (std::vector<Bytes>{Bytes{}, Bytes{}, Bytes{}}));
    EXPECT_FALSE(thresh.nsat.malleable);
    EXPECT_FALSE(thresh.nsat.non_canon);

    // multi(2) of three signers: the smallest pair, first keys on ties.
    FakeSatisfier abc;
    abc.sig_sizes = {{'A', 72}, {'B', 72}, {'C', 72}};
    const auto multi = W::Multi(Fragment::MULTI, 2, "ABC");
    // The empty element at the bottom is the extra one that OP_CHECKMULTISIG takes off the stack.
    // The signatures follow in the order of their keys, which that opcode requires.
    EXPECT_EQ(multi.ProduceInput(abc).sat.stack.ToVector(),
              (std::vector<Bytes>{Bytes{}, Sig('A', 72), Sig('B', 72)}));
    abc.sig_sizes['A'] = 73;
    // A and B would now take 145 bytes of signatures against 144 for B and C, so the longest one
    // is left out.
    EXPECT_EQ(multi.ProduceInput(abc).sat.stack.ToVector(),
              (std::vector<Bytes>{Bytes{}, Sig('B', 72), Sig('C', 72)}));
    EXPECT_EQ(multi.ProduceInput(abc).nsat.stack.ToVector(), (std::vector<Bytes>{Bytes{}, Bytes{}, Bytes{}}));

    // j: over a child whose dissatisfaction needs no signature.
    const auto j = W::J(W::Pk('A')).ProduceInput(none);
    EXPECT_TRUE(j.nsat.malleable);
    EXPECT_EQ(j.nsat.stack.ToVector(), std::vector<Bytes>{Bytes{}});

    // MAYBE: two MAYBE choices pick the larger.
    FakeSatisfier maybe;
    maybe.maybe = {'A', 'B'};
    maybe.sig_sizes = {};
    const auto maybe_or = W::Two(Fragment::OR_D, W::Pk('A'), W::Pk('B')).ProduceInput(maybe);
    EXPECT_EQ(maybe_or.sat.available, Availability::MAYBE);
    // Two elements mean that A was dissatisfied with an empty element and B signed. A alone would
    // be a single element and a byte smaller, so the larger choice was kept, and a size taken from
    // it covers both.
    EXPECT_EQ(maybe_or.sat.stack.size(), 2u);
}

/** The satisfaction of thresh as the plain choice programme, with every
 *  combination a full stack; the table form must agree with it exactly. */
InputResult PlainThresh(const std::vector<InputResult>& subs, uint32_t k)
{
    // sats[j] is the best stack that satisfies exactly j of the children handled so far. It starts
    // with one entry, the empty stack for no children, and grows by one per child: three children
    // take it from 1 to 4 entries, and k = 2 then reads sats[2].
    std::vector<InputStack> sats{miniscript::internal::EMPTY};
    // Goes from the last child to the first, so that the first child's elements end up on top,
    // where the script uses them first.
    for (size_t i = subs.size(); i > 0; --i) {
        const InputResult& r = subs[i - 1];
        std::vector<InputStack> next;
        // The two ends have one way each: none satisfied means this child is dissatisfied too, and
        // all satisfied means this one is as well. The entries between them choose between
        // dissatisfying this child with j already met and satisfying it with j - 1 met.
        next.push_back(sats[0] + r.nsat);
        for (size_t j = 1; j < sats.size(); ++j)
            next.push_back((sats[j] + r.nsat) | (sats[j - 1] + r.sat));
        next.push_back(sats.back() + r.sat);
        sats = std::move(next);
    }
    // INVALID is the neutral start for the choices below: joined with an available stack, it gives
    // way to that stack.
    InputStack nsat = miniscript::internal::INVALID;
    for (size_t i = 0; i < sats.size(); ++i) {
        if (i == k) continue;
        InputStack s = sats[i];
        // Any count other than k makes thresh false, but only the one with no child satisfied is
        // canonical. The marks go on a copy, and they have to be set before the choice, since the
        // choice takes them into account.
        if (i != 0) s.SetMalleable().SetNonCanon();
        nsat = std::move(nsat) | std::move(s);
    }
    return {nsat, sats[k]};
}

void ExpectSameStack(const InputStack& a, const InputStack& b)
{
    // The marks are compared as well as the elements, because a wrong mark changes no byte here
    // but would steer the choice in a parent node.
    EXPECT_EQ(a.available, b.available);
    EXPECT_EQ(a.has_sig, b.has_sig);
    EXPECT_EQ(a.malleable, b.malleable);
    EXPECT_EQ(a.non_canon, b.non_canon);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.stack.ToVector(), b.stack.ToVector());
}

TEST_F(MiniscriptSatisfyTest, ChoiceTableMatchesPlainProgramme)
{
    using W = Build<CPubKey>;
    // The fixed seed and the plain remainders, instead of library distributions, give the same 300
    // rounds on every platform, so a failure can be repeated. Adding or moving a draw changes all
    // rounds after it.
    std::mt19937 rng{42};
    for (int round = 0; round < 300; ++round) {
        const size_t n = 1 + rng() % 7;
        const uint32_t k = 1 + rng() % n;
        FakeSatisfier ctx;
        std::vector<W::N> children;
        for (size_t i = 0; i < n; ++i) {
            // At most seven children, so the letters run from A to G and each child has a key of
            // its own.
            const char c = static_cast<char>('A' + i);
            switch (rng() % 4) {
            case 0:
                break;
            case 1:
                ctx.maybe.insert(c);
                break;
            default:
                // Lengths of 70 to 73 are close enough to tie often, which exercises the rule for
                // equal sizes. Two of the four switch values lead here, so about half of the
                // letters can sign.
                ctx.sig_sizes[c] = 70 + rng() % 4;
            }
            // Children of several kinds: with and without signatures.
            W::N child = rng() % 3 == 0 ? W::S(W::L(W::Nz(W::Older(10)))) : W::S(W::Pk(c));
            // Replaces the child just built: thresh types its first child differently from the
            // others, so this one goes without their outer wrapper.
            if (i == 0) child = rng() % 2 ? W::Pk(c) : W::L(W::Nz(W::Older(10)));
            children.push_back(std::move(child));
        }
        ctx.older_ok = rng() % 2;
        std::vector<InputResult> subs;
        // Must run before the children are moved into the node below, and after older_ok is set,
        // so that both forms see the same context.
        for (const auto& child : children)
            subs.push_back(child.ProduceInput(ctx));
        const InputResult plain = PlainThresh(subs, k);
        const W::N node = W::Thresh(k, std::move(children));
        // An empty type marks a tree that breaks the typing rules, and its satisfaction is not
        // compared.
        if (node.type == miniscript::Type{}) continue;
        try {
            const InputResult table = node.ProduceInput(ctx);
            ExpectSameStack(table.sat, plain.sat);
            ExpectSameStack(table.nsat, plain.nsat);
        } catch (const NonFatalCheckError&) {
            // A MAYBE choice may break a type promise; the plain programme
            // does not check it, so only agreeing runs are compared.
        }
    }
}

TEST_F(MiniscriptSatisfyTest, WorkBound)
{
    using W = Build<CPubKey>;
    using miniscript::internal::MAX_SATISFACTION_WORK;
    FakeSatisfier ab;
    ab.sig_sizes = {{'A', 72}, {'B', 72}};
    // Builds a thresh over n children, one on A and the rest on B, that needs half of them. All
    // signatures have the same length, so the amount of work depends on n alone.
    const auto thresh = [](size_t n) {
        std::vector<W::N> subs;
        subs.push_back(W::Pk('A'));
        for (size_t i = 1; i < n; ++i)
            subs.push_back(W::S(W::Pk('B')));
        return W::Thresh(static_cast<uint32_t>(n / 2), std::move(subs));
    };
    // Just within the bound: a full answer. 4000 children cost about 8
    // million table entries.
    ASSERT_LE(miniscript::internal::ChoiceTable::Work(4000), MAX_SATISFACTION_WORK);
    const auto within = thresh(4000).ProduceInput(ab);
    EXPECT_EQ(within.sat.available, Availability::YES);
    // Each child takes one element, a signature or an empty one, so the count equals the number of
    // children, not the 2000 signatures needed.
    EXPECT_EQ(within.sat.stack.size(), 4000u);
    // Past it: no satisfaction and no dissatisfaction, at once.
    ASSERT_GT(miniscript::internal::ChoiceTable::Work(5000), MAX_SATISFACTION_WORK);
    const auto past = thresh(5000).ProduceInput(ab);
    EXPECT_EQ(past.sat.available, Availability::NO);
    // Refused too, although a stack of empty signatures would do: past the bound no choice is
    // worked out at all.
    EXPECT_EQ(past.nsat.available, Availability::NO);
}

TEST_F(MiniscriptSatisfyTest, LargeMultiAThroughInterpreter)
{
    // multi_a(500 of 999) over repeated letter keys, all signing: within the
    // bound, verified by the interpreter.
    using W = Build<XOnlyPubKey>;
    std::string letters;
    // Uses 25 letters and leaves out Z, which Spend takes as the internal key. The keys repeat,
    // but each position can carry the same signature, since the signature hash does not depend on
    // the position.
    for (int i = 0; i < 999; ++i)
        letters += static_cast<char>('A' + i % 25);
    const auto node = W::Multi(Fragment::MULTI_A, 500, letters);
    std::set<char> all(letters.begin(), letters.end());
    const Spend<XOnlyPubKey> spend{node};
    const auto out = spend.Attempt(Available{all, {}, 0, 0});
    EXPECT_EQ(out.result.sat.available, Availability::YES);
    // Every key takes one element: 500 signatures and 499 empty ones, which keeps the stack under
    // the interpreter's limit of 1000 elements.
    EXPECT_EQ(out.result.sat.stack.size(), 999u);
    EXPECT_TRUE(out.sat_verifies);
    EXPECT_TRUE(out.nsat_fails_cleanly);
}

} // namespace
