// Miniscript nodes over letter keys: the type, size and resource figures of
// every fragment and wrapper in both script contexts, worked out by hand
// from the rules; the script of every such node decoding back to the same
// tree; scripts that must not decode; the checks and the tree walks.
#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <test/fixtures/miniscript_builders.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::Node;
using miniscript::Type;
using miniscript::TypeLetters;
using miniscript::internal::CheckedCount;
using miniscript::internal::StackEffect;
using miniscript::operator""_mst;
using mstest::Build;
using mstest::Subs;

using Opt = std::optional<uint32_t>;
using Eff = std::optional<std::pair<int32_t, int32_t>>;
// Stands in the rows for a figure that does not exist, such as the satisfaction of 0 or the
// dissatisfaction of 1.
constexpr std::nullopt_t none = std::nullopt;

// A missing optional becomes a default CheckedCount, which is the invalid one, so a row with none
// passes only if the node also reports that no such path exists; a count of 0 is a different
// answer.
CheckedCount Count(Opt v) { return v ? CheckedCount{*v} : CheckedCount{}; }
// The pair is the net stack change, counted as elements taken minus elements left, and the peak
// height above the final one. A plain push is {-1, 0}. For sha256, which starts and ends with one
// element but reaches three on the way, it is {0, 2}.
StackEffect Effect(Eff e) { return e ? StackEffect{e->first, e->second} : StackEffect{}; }

// One expected result, worked out by hand. It holds a builder function instead of a node, so a row
// can be copied freely and each call of make gives a fresh tree.
template<typename Key> struct Row
{
    std::string name;
    std::function<Node<Key>()> make;
    // Compared as a whole string, so the letters must come in the order TypeLetters writes them,
    // and an extra property fails the row just as a missing one does.
    std::string type;
    uint64_t size;
    // Opcodes counted whichever path runs. What a path adds on top, such as the keys of a
    // CHECKMULTISIG, belongs in ops_sat and ops_dsat.
    uint32_t ops;
    Opt ops_sat, ops_dsat;
    Eff stack_sat, stack_dsat;
    // Largest witness in bytes, with one length byte per element: a 32-byte preimage counts 33 and
    // an empty element counts 1.
    Opt wit_sat, wit_dsat;
};

std::vector<unsigned char> Bytes(size_t n, unsigned char fill) { return std::vector<unsigned char>(n, fill); }

class MiniscriptTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. The plain TEST suites further down work on
    // figures and byte stacks alone and do without it.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }
};

// Checks one node against its row, then sends it through script and back. An ASSERT here leaves
// only this function, so the caller's loop still goes on to the remaining rows.
template<typename Key> void CheckRow(const Row<Key>& row)
{
    SCOPED_TRACE(row.name);
    const Node<Key> node = row.make();
    EXPECT_EQ(TypeLetters(node.type), row.type);
    EXPECT_EQ(node.ScriptSize(), row.size);
    EXPECT_EQ(node.op_counts.count, row.ops);
    EXPECT_EQ(node.op_counts.satisfy, Count(row.ops_sat));
    EXPECT_EQ(node.op_counts.dissatisfy, Count(row.ops_dsat));
    EXPECT_EQ(node.stack_bounds.satisfy, Effect(row.stack_sat));
    EXPECT_EQ(node.stack_bounds.dissatisfy, Effect(row.stack_dsat));
    EXPECT_EQ(node.witness_bounds.satisfy, Count(row.wit_sat));
    EXPECT_EQ(node.witness_bounds.dissatisfy, Count(row.wit_dsat));

    // The script is as long as the node says, and (inside a host that makes
    // it a whole expression of type B) decodes back to the same tree.
    const test::LetterKeyContext<Key> ctx;
    // ScriptSize is worked out from the tree, while ToScript really writes the bytes. Comparing
    // both with the row catches a size rule that has drifted from the serialiser.
    EXPECT_EQ(node.ToScript(ctx).size(), row.size);
    using W = Build<Key>;
    // Only type B can stand at the top, so the other types get the smallest host that accepts
    // them: K becomes c:X, V becomes and_v(X,1) and W becomes and_b(1,X). A new base type would
    // fall into the last branch and fail the next check.
    Node<Key> host = node.type << "B"_mst   ? node.Clone()
                     : node.type << "K"_mst ? W::C(node.Clone())
                     : node.type << "V"_mst ? W::Two(Fragment::AND_V, node.Clone(), W::One())
                                            : W::Two(Fragment::AND_B, W::One(), node.Clone());
    // Must hold before decoding, or a refusal by the decoder would say nothing about the fragment
    // under test.
    ASSERT_TRUE(host.IsWellFormedTopLevel());
    const CScript script = host.ToScript(ctx);
    const auto decoded = miniscript::internal::NodeFromScript(script, ctx);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == host);
    // Tree equality alone could miss a difference in how the script is written, so the decoded
    // tree must also give the same bytes again.
    EXPECT_EQ(decoded->ToScript(ctx), script);
}

// Rows valid in both contexts. Apart from the sizes of keys and signatures, the one difference is
// d:, which gains u in tapscript, where the argument of OP_IF must be exactly empty or 1 by
// consensus.
template<typename Key> std::vector<Row<Key>> CommonRows(bool tap)
{
    using W = Build<Key>;
    // One push byte, the key and CHECKSIG: 1 + 32 + 1 = 34 for x-only keys, 1 + 33 + 1 = 35 for
    // compressed ones. The rows for a bare pk_k take off one for the missing CHECKSIG.
    const uint32_t pk = tap ? 34 : 35; // c:pk_k
    // Largest signature with its length byte: 64 + 1 sighash byte + 1 = 66 for Schnorr, and 72 + 1
    // = 73 for ECDSA with the sighash byte included.
    const uint32_t sig = tap ? 66 : 73;
    // The key as a witness element, which pk_h needs next to the signature: its 32 or 33 bytes and
    // one length byte.
    const uint32_t key = tap ? 33 : 34;
    // Example for or_i(pk(A),pk(B)) in P2WSH: IF, ELSE and ENDIF add 3 bytes to 2 * 35, giving 73.
    // The first branch needs a signature and the element 1, which is 73 + 2 = 75 bytes; the second
    // needs a signature and an empty element, 74. The larger counts, hence sig + 2. Dissatisfying
    // through the first branch costs 1 + 2 = 3. For the thresh row, two SWAPs, two ADDs, the
    // number 2 and EQUAL make up the 6 bytes beyond the keys.
    return {
        {"0", [] { return W::Zero(); }, "Bzduesmxk", 1, 0, none, 0, none, Eff{{-1, 0}}, none, 0},
        {"1", [] { return W::One(); }, "Bzufmxk", 1, 0, 0, none, Eff{{-1, 0}}, none, 0, none},
        {"pk_k(A)", [] { return W::PkK('A'); }, "Konduesmxk", pk - 1u, 0, 0, 0, Eff{{-1, 0}}, Eff{{-1, 0}},
         sig, 1},
        {"pk_h(A)", [] { return W::PkH('A'); }, "Knduesmxk", 24, 3, 0, 0, Eff{{0, 2}}, Eff{{0, 2}}, sig + key,
         key + 1},
        {"older(10)", [] { return W::Older(10); }, "Bzfmxhk", 2, 1, 0, none, Eff{{-1, 0}}, none, 0, none},
        {"older(4194305)", [] { return W::Older(4194305); }, "Bzfmxgk", 5, 1, 0, none, Eff{{-1, 0}}, none, 0,
         none},
        {"after(100)", [] { return W::After(100); }, "Bzfmxjk", 3, 1, 0, none, Eff{{-1, 0}}, none, 0, none},
        {"after(500000000)", [] { return W::After(500000000); }, "Bzfmxik", 6, 1, 0, none, Eff{{-1, 0}}, none,
         0, none},
        {"sha256", [] { return W::Hash(Fragment::SHA256, Bytes(32, 1)); }, "Bondumk", 39, 4, 0, none,
         Eff{{0, 2}}, none, 33, none},
        {"hash256", [] { return W::Hash(Fragment::HASH256, Bytes(32, 2)); }, "Bondumk", 39, 4, 0, none,
         Eff{{0, 2}}, none, 33, none},
        {"ripemd160", [] { return W::Hash(Fragment::RIPEMD160, Bytes(20, 3)); }, "Bondumk", 27, 4, 0, none,
         Eff{{0, 2}}, none, 33, none},
        {"hash160", [] { return W::Hash(Fragment::HASH160, Bytes(20, 4)); }, "Bondumk", 27, 4, 0, none,
         Eff{{0, 2}}, none, 33, none},
        {"c:pk_k(A)", [] { return W::Pk('A'); }, "Bonduesmk", pk, 1, 0, 0, Eff{{0, 1}}, Eff{{0, 1}}, sig, 1},
        {"c:pk_h(A)", [] { return W::Pkh('A'); }, "Bnduesmk", 25, 4, 0, 0, Eff{{1, 3}}, Eff{{1, 3}},
         sig + key, key + 1},
        {"a:pk(A)", [] { return W::A(W::Pk('A')); }, "Wduesmxk", pk + 2, 3, 0, 0, Eff{{0, 1}}, Eff{{0, 1}},
         sig, 1},
        {"s:pk(A)", [] { return W::S(W::Pk('A')); }, "Wduesmk", pk + 1, 2, 0, 0, Eff{{0, 1}}, Eff{{0, 1}},
         sig, 1},
        {"v:older(10)", [] { return W::V(W::Older(10)); }, "Vzfmxhk", 3, 2, 0, none, Eff{{0, 1}}, none, 0,
         none},
        {"v:pk(A)", [] { return W::V(W::Pk('A')); }, "Vonfsmxk", pk, 1, 0, none, Eff{{1, 2}}, none, sig,
         none},
        {"d:v:older(10)", [] { return W::D(W::V(W::Older(10))); }, tap ? "Bonduemxhk" : "Bondemxhk", 6, 5, 0,
         0, Eff{{0, 1}}, Eff{{0, 1}}, 2, 1},
        {"j:pk(A)", [] { return W::J(W::Pk('A')); }, "Bondusmxk", pk + 4, 5, 0, 0, Eff{{0, 1}}, Eff{{0, 1}},
         sig, 1},
        {"n:pk(A)", [] { return W::Nz(W::Pk('A')); }, "Bonduesmxk", pk + 1, 2, 0, 0, Eff{{0, 1}}, Eff{{0, 1}},
         sig, 1},
        {"and_v(v:pk(A),pk(B))", [] { return W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Pk('B')); },
         "Bnufsmk", 2 * pk, 2, 0, none, Eff{{1, 2}}, none, 2 * sig, none},
        {"and_b(pk(A),s:pk(B))", [] { return W::Two(Fragment::AND_B, W::Pk('A'), W::S(W::Pk('B'))); },
         "Bnduesmxk", 2 * pk + 2, 4, 0, 0, Eff{{1, 2}}, Eff{{1, 2}}, 2 * sig, 2},
        {"or_b(pk(A),s:pk(B))", [] { return W::Two(Fragment::OR_B, W::Pk('A'), W::S(W::Pk('B'))); },
         "Bduesmxk", 2 * pk + 2, 4, 0, 0, Eff{{1, 2}}, Eff{{1, 2}}, sig + 1, 2},
        {"or_c(pk(A),v:pk(B))", [] { return W::Two(Fragment::OR_C, W::Pk('A'), W::V(W::Pk('B'))); }, "Vfsmxk",
         2 * pk + 2, 4, 0, none, Eff{{2, 3}}, none, sig + 1, none},
        {"or_d(pk(A),pk(B))", [] { return W::Two(Fragment::OR_D, W::Pk('A'), W::Pk('B')); }, "Bduesmxk",
         2 * pk + 3, 5, 0, 0, Eff{{1, 2}}, Eff{{1, 2}}, sig + 1, 2},
        {"or_i(pk(A),pk(B))", [] { return W::Two(Fragment::OR_I, W::Pk('A'), W::Pk('B')); }, "Bdusmxk",
         2 * pk + 3, 5, 0, 0, Eff{{1, 1}}, Eff{{1, 1}}, sig + 2, 3},
        {"andor(pk(A),pk(B),pk(C))", [] { return W::AndOr(W::Pk('A'), W::Pk('B'), W::Pk('C')); }, "Bduesmxk",
         3 * pk + 3, 6, 0, 0, Eff{{1, 2}}, Eff{{1, 2}}, 2 * sig, 2},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))",
         [] { return W::Thresh(2, Subs(W::Pk('A'), W::S(W::Pk('B')), W::S(W::Pk('C')))); }, "Bduesmk",
         3 * pk + 2 + 3 + 1, 8, 0, 0, Eff{{2, 3}}, Eff{{2, 3}}, 2 * sig + 1, 3},
    };
}

TEST_F(MiniscriptTest, TypeTableP2wsh)
{
    auto rows = CommonRows<CPubKey>(false);
    using W = Build<CPubKey>;
    // Size is 3 * 34 for the key pushes plus k, n and CHECKMULTISIG: 105. That opcode counts once
    // by itself and once more for each of the 3 keys when it runs, on either path. The witness is
    // two signatures and the extra empty element CHECKMULTISIG takes, 2 * 73 + 1 = 147;
    // dissatisfying takes three empty elements.
    rows.push_back({"multi(2,A,B,C)", [] { return W::Multi(Fragment::MULTI, 2, "ABC"); }, "Bnduesmk", 105, 1,
                    3, 3, Eff{{2, 7}}, Eff{{2, 7}}, 147, 3});
    for (const auto& row : rows)
        CheckRow(row);
}

TEST_F(MiniscriptTest, TypeTableTapscript)
{
    auto rows = CommonRows<XOnlyPubKey>(true);
    using W = Build<XOnlyPubKey>;
    // Size is 3 * 33 for the key pushes, three signature opcodes, k and NUMEQUAL: 104. There is no
    // extra element here, but the key that does not sign needs an empty one, so the witness is 2 *
    // 66 + 1 = 133. No keys are added to the opcode count.
    rows.push_back({"multi_a(2,A,B,C)", [] { return W::Multi(Fragment::MULTI_A, 2, "ABC"); }, "Bduesmk", 104,
                    4, 0, 0, Eff{{2, 3}}, Eff{{2, 3}}, 133, 3});
    for (const auto& row : rows)
        CheckRow(row);
}

TEST_F(MiniscriptTest, TimelockMixing)
{
    using W = Build<CPubKey>;
    // A relative height and an absolute time do not clash, because they are checked against
    // different transaction fields (nSequence and nLockTime), so k survives.
    EXPECT_TRUE(W::Two(Fragment::AND_V, W::V(W::Older(10)), W::After(500000000)).type << "k"_mst);
    // 4194305 has bit 22 set, which makes it a relative time, while 10 is a relative height. One
    // input's nSequence cannot meet both, so requiring both loses k.
    EXPECT_FALSE(W::Two(Fragment::AND_B, W::Older(10), W::A(W::Older(4194305))).type << "k"_mst);
    // Builds a timelock fit to be a later thresh child: n: adds u, l: adds a way to dissatisfy it,
    // and s: turns the result into type W.
    const auto sln = [](uint32_t k) { return W::S(W::L(W::Nz(W::Older(k)))); };
    const auto thresh = [&](uint32_t k) { return W::Thresh(k, Subs(W::Pk('A'), sln(10), sln(4194305))); };
    // With k = 1 no two children have to be satisfied together, so height and time may stand side
    // by side. With k = 2 they may be needed at once.
    EXPECT_TRUE(thresh(1).type << "k"_mst);
    EXPECT_FALSE(thresh(2).type << "k"_mst);
    // Mixing timelocks costs only the k property. The node keeps a valid type, unlike the empty
    // Type{} that a broken typing rule gives.
    EXPECT_FALSE(thresh(2).type == Type{});
    // A later thresh child that is B, not W.
    EXPECT_EQ(W::Thresh(1, Subs(W::Pk('A'), W::Pk('B'))).type, Type{});
}

TEST_F(MiniscriptTest, ArgumentChecksRaise)
{
    using P = Build<CPubKey>;
    using T = Build<XOnlyPubKey>;
    // Runs a builder that must throw NonFatalCheckError and looks for the condition's source text
    // in the message. Rewording one of those checks in the node code therefore breaks this test.
    const auto expect_check = [](const std::function<void()>& make, const std::string& text) {
        try {
            make();
            ADD_FAILURE() << "no check raised for " << text;
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    expect_check([] { T::Multi(Fragment::MULTI, 1, "A"); }, "!IsTapscript(ms_ctx)");
    expect_check([] { P::Multi(Fragment::MULTI_A, 1, "A"); }, "IsTapscript(ms_ctx)");
    // The digest length is tied to the fragment: 20 bytes suit RIPEMD160 and HASH160 but not
    // SHA256.
    expect_check([] { P::Hash(Fragment::SHA256, Bytes(20, 0)); }, "data_size == 32");
    // Zero is just below the accepted range of 1 to 0x7fffffff.
    expect_check([] { P::Older(0); }, "k >= 1 && k < 0x80000000UL");
}

TEST_F(MiniscriptTest, VerifyWrapperSize)
{
    using W = Build<CPubKey>;
    // older ends in CHECKSEQUENCEVERIFY, which has no verifying twin, so v: appends a VERIFY byte:
    // 2 + 1 = 3.
    EXPECT_EQ(W::V(W::Older(10)).ScriptSize(), 3u);
    // sha256 ends in EQUAL, which v: turns into EQUALVERIFY in place, so the size stays at 39.
    EXPECT_EQ(W::V(W::Hash(Fragment::SHA256, Bytes(32, 9))).ScriptSize(), 39u);
}

TEST_F(MiniscriptTest, SplitAndNumbers)
{
    using miniscript::internal::ReadScriptNumber;
    using miniscript::internal::SplitScriptOpcodes;
    const CPubKey& a = test::LetterKeys::Get().Pub('A');
    CScript s;
    // Three script items, of which CHECKSIGVERIFY is taken apart into CHECKSIG and VERIFY, so the
    // split has four entries.
    s << std::span<const unsigned char>{a.begin(), a.size()} << OP_CHECKSIGVERIFY << OP_1;
    const auto split = SplitScriptOpcodes(s);
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->size(), 4u);
    // The entries come last opcode first, since decoding works from the end of the script.
    // Small-number opcodes carry their value as data, just as a push would.
    EXPECT_EQ((*split)[0].first, OP_1);
    EXPECT_EQ((*split)[0].second, std::vector<unsigned char>{1});
    EXPECT_EQ((*split)[1].first, OP_VERIFY);
    EXPECT_EQ((*split)[2].first, OP_CHECKSIG);
    EXPECT_EQ((*split)[3].second, std::vector<unsigned char>(a.begin(), a.end()));

    // The split form of EQUALVERIFY is refused. Accepting it would let two different scripts
    // decode to one tree, and writing that tree back would not give the same bytes.
    EXPECT_FALSE(SplitScriptOpcodes(CScript{} << OP_EQUAL << OP_VERIFY));
    const std::vector<unsigned char> nonminimal{OP_PUSHDATA1, 1, 5};
    // A PUSHDATA1 for the single byte 5 is longer than needed, as OP_5 does the same.
    EXPECT_FALSE(SplitScriptOpcodes(CScript(nonminimal)));
    // An empty script splits without failure, so it is left to NodeFromScript to refuse it.
    EXPECT_TRUE(SplitScriptOpcodes(CScript{}).has_value());

    EXPECT_EQ(ReadScriptNumber({OP_0, {}}), 0);
    EXPECT_EQ(ReadScriptNumber({OP_16, {16}}), 16);
    // Five bytes are over the four-byte limit on script numbers.
    EXPECT_FALSE(ReadScriptNumber({static_cast<Opcode>(5), {1, 2, 3, 4, 5}}));
    EXPECT_FALSE(ReadScriptNumber({OP_CHECKSIG, {}}));
    // 0x80 0x00 is not the minimal encoding of 128? It is: 0x80 alone is -0.
    EXPECT_EQ(ReadScriptNumber({static_cast<Opcode>(2), {0x80, 0x00}}), 128);
    // Here the zero byte is padding: 0x05 has its top bit clear and needs no extra byte to stay
    // positive. 0x80 does need one, as its top bit is the sign.
    EXPECT_FALSE(ReadScriptNumber({static_cast<Opcode>(2), {0x05, 0x00}}));
}

/** Scripts that must not decode, in each context. */
TEST_F(MiniscriptTest, DecodingRefusals)
{
    using miniscript::internal::NodeFromScript;
    const test::LetterKeyContext<CPubKey> wsh;
    const test::LetterKeyContext<XOnlyPubKey> tap;
    const auto& keys = test::LetterKeys::Get();
    const CPubKey& a = keys.Pub('A');
    const std::span<const unsigned char> a33{a.begin(), a.size()};
    const XOnlyPubKey ax = keys.XOnly('A');
    const std::span<const unsigned char> a32{ax.begin(), ax.size()};

    EXPECT_FALSE(NodeFromScript(CScript{}, wsh));
    // Most groups of refusals have a close neighbour that decodes, so that a decoder refusing
    // everything would not pass.
    const auto one = NodeFromScript(CScript{} << OP_1, wsh);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->kind, Fragment::JUST_1);

    // Keys: c:pk_k decodes, a bare key does not (type K), a key of the
    // wrong width or no known key gives nothing.
    EXPECT_TRUE(NodeFromScript(CScript{} << a33 << OP_CHECKSIG, wsh));
    EXPECT_FALSE(NodeFromScript(CScript{} << a33, wsh));
    EXPECT_FALSE(NodeFromScript(CScript{} << a32 << OP_CHECKSIG, wsh));
    EXPECT_TRUE(NodeFromScript(CScript{} << a32 << OP_CHECKSIG, tap));
    EXPECT_FALSE(NodeFromScript(CScript{} << a33 << OP_CHECKSIG, tap));
    std::vector<unsigned char> unknown(a.begin(), a.end());
    // Flipping one bit keeps the width at 33 bytes, so the refusal has to come from looking the
    // key up, not from its length.
    unknown[5] ^= 1;
    EXPECT_FALSE(NodeFromScript(CScript{} << std::span<const unsigned char>{unknown} << OP_CHECKSIG, wsh));
    CScript unknown_hash;
    // The script of pk_h holds only a hash, so the context must find the key behind it. The
    // opcodes are the right template; only the hash is unknown.
    unknown_hash << OP_DUP << OP_HASH160 << std::span<const unsigned char>{Bytes(20, 7)} << OP_EQUALVERIFY
                 << OP_CHECKSIG;
    EXPECT_FALSE(NodeFromScript(unknown_hash, wsh));

    // CHECKSIG then a separate VERIFY, a non-minimal push, trailing and
    // leading opcodes.
    EXPECT_FALSE(NodeFromScript(CScript{} << a33 << OP_CHECKSIG << OP_VERIFY << OP_1, wsh));
    // The same script with VERIFY folded into the signature check, which is how v:pk is written.
    EXPECT_TRUE(NodeFromScript(CScript{} << a33 << OP_CHECKSIGVERIFY << OP_1, wsh));
    CScript nonminimal;
    // Built by hand as PUSHDATA1, the length 33 and the key, because the stream operator is used
    // elsewhere here to write the minimal push.
    nonminimal << OP_PUSHDATA1;
    nonminimal.push_back(33);
    nonminimal.insert(nonminimal.end(), a.begin(), a.end());
    nonminimal << OP_CHECKSIG;
    EXPECT_FALSE(NodeFromScript(nonminimal, wsh));
    // pk(A) followed by 1 could only be joined by and_v, whose first child must have type V, and
    // pk(A) without a VERIFY is B.
    EXPECT_FALSE(NodeFromScript(CScript{} << a33 << OP_CHECKSIG << OP_1, wsh));
    EXPECT_FALSE(NodeFromScript(CScript{} << OP_1 << a33 << OP_CHECKSIG, wsh));
    EXPECT_FALSE(NodeFromScript(CScript{} << OP_NOP << a33 << OP_CHECKSIG, wsh));

    // Numbers out of range.
    EXPECT_FALSE(NodeFromScript(CScript{} << OP_0 << OP_CHECKSEQUENCEVERIFY, wsh));
    // 2^31 needs a fifth byte as a script number to keep its sign bit clear. 2^31 - 1 fits in four
    // and is the largest accepted value.
    EXPECT_FALSE(NodeFromScript(CScript{}.PushNumber(2147483648LL) << OP_CHECKSEQUENCEVERIFY, wsh));
    EXPECT_TRUE(NodeFromScript(CScript{}.PushNumber(2147483647LL) << OP_CHECKSEQUENCEVERIFY, wsh));

    // multi: 21 keys, k = 0, k > n, in tapscript.
    const auto multi = [&](int k, int n) {
        CScript s;
        s.PushNumber(k);
        for (int i = 0; i < n; ++i) {
            const CPubKey& key = keys.Pub(static_cast<char>('A' + i));
            s << std::span<const unsigned char>{key.begin(), key.size()};
        }
        s.PushNumber(n);
        return s << OP_CHECKMULTISIG;
    };
    // Twenty keys is the most CHECKMULTISIG takes.
    EXPECT_TRUE(NodeFromScript(multi(2, 20), wsh));
    EXPECT_FALSE(NodeFromScript(multi(2, 21), wsh));
    EXPECT_FALSE(NodeFromScript(multi(0, 3), wsh));
    EXPECT_FALSE(NodeFromScript(multi(4, 3), wsh));
    EXPECT_FALSE(NodeFromScript(multi(2, 3), tap));

    // multi_a: in P2WSH, fewer keys than k, k = 1000.
    const auto multi_a = [&](int k, int n) {
        CScript s;
        for (int i = 0; i < n; ++i) {
            // Up to 999 keys are needed but there are only 26 letters, so the letters repeat.
            const XOnlyPubKey key = keys.XOnly(static_cast<char>('A' + i % 26));
            // The first CHECKSIG starts the running count and each CHECKSIGADD adds to it, which
            // is why the first key has a different opcode.
            s << std::span<const unsigned char>{key.begin(), key.size()}
              << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
        }
        s.PushNumber(k);
        return s << OP_NUMEQUAL;
    };
    EXPECT_TRUE(NodeFromScript(multi_a(2, 3), tap));
    EXPECT_FALSE(NodeFromScript(multi_a(2, 3), wsh));
    EXPECT_FALSE(NodeFromScript(multi_a(4, 3), tap));
    EXPECT_FALSE(NodeFromScript(multi_a(1000, 1000), tap));
    // One key above the limit even with a small k. Together with the 999 keys that follow, this
    // pins the bound on n.
    EXPECT_FALSE(NodeFromScript(multi_a(2, 1000), tap));
    // Repeated keys decode; the duplicate-key check marks them.
    const auto dup = NodeFromScript(multi_a(2, 999), tap);
    ASSERT_TRUE(dup);
    EXPECT_TRUE(dup->duplicate_keys.value());
    EXPECT_FALSE(dup->IsSaneTopLevel());

    // thresh with k = 0 or k above its children.
    CScript t;
    // With a single child there is no ADD, so the whole thresh is the child, k and EQUAL. The
    // three scripts differ only in k, and only 1 lies between 1 and the number of children.
    t << a33 << OP_CHECKSIG << OP_0 << OP_EQUAL;
    EXPECT_FALSE(NodeFromScript(t, wsh));
    CScript t2;
    t2 << a33 << OP_CHECKSIG << OP_2 << OP_EQUAL;
    EXPECT_FALSE(NodeFromScript(t2, wsh));
    CScript t1;
    t1 << a33 << OP_CHECKSIG << OP_1 << OP_EQUAL;
    EXPECT_TRUE(NodeFromScript(t1, wsh));

    // Longer than the context allows.
    CScript big;
    for (int i = 0; i < 3600; ++i)
        big << OP_0NOTEQUAL;
    EXPECT_TRUE(NodeFromScript(CScript{} << OP_1 << OP_0NOTEQUAL, wsh).has_value());
    EXPECT_FALSE(NodeFromScript(big, wsh));
}

TEST_F(MiniscriptTest, ChecksAndDuplicateKeys)
{
    using W = Build<CPubKey>;
    const test::LetterKeyContext<CPubKey> ctx;
    auto dup = W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Pk('A'));
    // The duplicate check has not run yet, and a node whose answer is unknown does not count as
    // sane.
    EXPECT_FALSE(dup.IsSaneAsSub());
    // Fills in duplicate_keys for the node and for everything below it. Each child here uses A
    // once and is clear by itself; the and_v that brings them together is the one marked.
    dup.DuplicateKeyCheck(ctx);
    EXPECT_TRUE(dup.duplicate_keys.value());
    EXPECT_FALSE(dup.subs[0].duplicate_keys.value());
    EXPECT_FALSE(dup.subs[0].subs[0].duplicate_keys.value());
    EXPECT_FALSE(dup.subs[1].duplicate_keys.value());
    EXPECT_FALSE(dup.IsSaneTopLevel());
    // A clone starts again unchecked.
    const auto copy = dup.Clone();
    // Equality compares the expressions and not the recorded result of the duplicate check, which
    // one side has and the other lacks.
    EXPECT_TRUE(copy == dup);
    EXPECT_FALSE(copy.duplicate_keys.has_value());

    // The repeat lies inside a single fragment, so comparing the key sets of children alone would
    // not find it.
    auto multi = W::Multi(Fragment::MULTI, 2, "ABA");
    multi.DuplicateKeyCheck(ctx);
    EXPECT_TRUE(multi.duplicate_keys.value());

    auto sane = W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Pk('B'));
    sane.DuplicateKeyCheck(ctx);
    EXPECT_TRUE(sane.IsSaneTopLevel());
    EXPECT_EQ(sane.FindInsaneSub(), nullptr);

    // Type without s: sane below, not at the top.
    auto timelock = W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Older(10));
    timelock.DuplicateKeyCheck(ctx);
    // The s property comes from pk(A): every way to satisfy the and_v includes its signature,
    // though older(10) needs none.
    EXPECT_TRUE(timelock.IsSaneTopLevel());
    auto unsafe = W::Older(10);
    unsafe.DuplicateKeyCheck(ctx);
    // older(10) can be met without a signature. That is fine inside a larger expression, but at
    // the top anyone could spend.
    EXPECT_TRUE(unsafe.IsSaneAsSub());
    EXPECT_FALSE(unsafe.IsSaneTopLevel());

    // Both children insane: the one under the first child is found.
    auto first = W::Two(Fragment::OR_I, W::One(), W::One()); // malleable
    auto second = W::Two(Fragment::OR_I, W::One(), W::One());
    // Each malleable part sits next to its own key, so C and D do not repeat and the duplicate
    // check cannot be what makes a node insane.
    auto both = W::Two(Fragment::OR_I, W::Two(Fragment::AND_V, W::V(W::Pk('C')), std::move(first)),
                       W::Two(Fragment::AND_V, W::V(W::Pk('D')), std::move(second)));
    both.DuplicateKeyCheck(ctx);
    ASSERT_NE(both.FindInsaneSub(), nullptr);
    // The node found is the or_i(1,1) itself, not the and_v or the outer or_i that take on its
    // malleability, and the matching node under the second child is passed over.
    EXPECT_EQ(both.FindInsaneSub(), &both.subs[0].subs[1]);
}

TEST_F(MiniscriptTest, ResourceLimits)
{
    using W = Build<CPubKey>;
    // Ops: 20 multis of 10 keys plus 2 counted opcodes is over 201.
    const auto chain = [](int multis) {
        // The innermost multi stays bare to leave type B at the end. The others get v:, which
        // folds into CHECKMULTISIGVERIFY and so adds no opcode to the count.
        auto node = W::Multi(Fragment::MULTI, 1, "ABCDEFGHIJ");
        for (int i = 1; i < multis; ++i)
            node = W::Two(Fragment::AND_V, W::V(W::Multi(Fragment::MULTI, 1, "ABCDEFGHIJ")), std::move(node));
        return node;
    };
    // Each multi counts 1 + 10 keys: 18 of them count 198.
    EXPECT_EQ(chain(18).op_counts.count + chain(18).op_counts.satisfy.value, 198u);
    // 198 is within 201. One more multi adds 11 and makes 209, so the limit falls between the two.
    EXPECT_TRUE(chain(18).OpsWithinLimit());
    EXPECT_FALSE(chain(19).OpsWithinLimit());
    // No satisfaction: within both limits.
    EXPECT_TRUE(W::Zero().OpsWithinLimit());
    EXPECT_TRUE(W::Zero().StackWithinLimit());

    // Script size limit: exactly 3600 bytes passes, 3601 not.
    auto node = W::One();
    // n: adds a single byte, so the loop lands on 3600 exactly. A wrapper adding more could step
    // over it.
    while (node.ScriptSize() < 3600)
        node = W::Nz(std::move(node));
    EXPECT_EQ(node.ScriptSize(), 3600u);
    // The node holds 3599 opcodes, far over the 201 allowed, and still passes: IsWellFormed looks
    // at type and size, not at the opcode count.
    EXPECT_TRUE(node.IsWellFormed());
    node = W::Nz(std::move(node));
    EXPECT_FALSE(node.IsWellFormed());

    using T = Build<XOnlyPubKey>;
    auto tnode = T::One();
    // Leaves a tree 329482 levels deep. Building, checking or destroying it with one recursive
    // call per level would need as many stack frames, so this also guards the walks against
    // recursion.
    for (uint64_t size = 1; size < 329482; ++size)
        tnode = T::Nz(std::move(tnode));
    EXPECT_EQ(tnode.ScriptSize(), 329482u);
    EXPECT_TRUE(tnode.IsWellFormed());
    tnode = T::Nz(std::move(tnode));
    EXPECT_FALSE(tnode.IsWellFormed());
}

TEST_F(MiniscriptTest, TreeWalks)
{
    using W = Build<CPubKey>;
    const auto leaf = W::One();
    int ups = 0;
    int downs = 0;
    // The down function is called for the step from a node to a child, so a leaf has no such call.
    // The up function still runs once, with an empty span.
    leaf.TreeEvalMaybe<int>(
        0,
        [&](int, const W::N&, size_t) {
            ++downs;
            return 0;
        },
        [&](int, const W::N&, std::span<int> subs) -> std::optional<int> {
            ++ups;
            EXPECT_TRUE(subs.empty());
            return 0;
        });
    EXPECT_EQ(downs, 0);
    EXPECT_EQ(ups, 1);

    const auto thresh = W::Thresh(
        1, Subs(W::Pk('A'), W::S(W::Pk('B')), W::S(W::Pk('C')), W::S(W::Pk('D')), W::S(W::Pk('E'))));
    std::vector<size_t> indexes;
    thresh.TreeEvalMaybe<int>(
        0,
        [&](int, const W::N& node, size_t i) {
            // Deeper nodes also pass through here with their own child indexes, so only the steps
            // out of the root are recorded.
            if (&node == &thresh) indexes.push_back(i);
            return 0;
        },
        [](int, const W::N&, std::span<int>) -> std::optional<int> { return 0; });
    EXPECT_EQ(indexes, (std::vector<size_t>{0, 1, 2, 3, 4}));

    // A failing leaf stops the walk: no ancestor's up function runs.
    const auto tree = W::Two(Fragment::AND_V, W::V(W::Pk('A')), W::Pk('B'));
    std::vector<Fragment> seen;
    const auto result = tree.TreeEvalMaybe<int>(
        0, [](int, const W::N&, size_t) { return 0; },
        [&](int, const W::N& node, std::span<int>) -> std::optional<int> {
            seen.push_back(node.kind);
            if (node.kind == Fragment::PK_K) return std::nullopt;
            return 0;
        });
    EXPECT_FALSE(result);
    EXPECT_EQ(seen, (std::vector<Fragment>{Fragment::PK_K}));
}

TEST_F(MiniscriptTest, WrapTopTwoAndHexArgument)
{
    using W = Build<CPubKey>;
    std::vector<W::N> stack;
    stack.push_back(W::Pk('A'));
    stack.push_back(W::S(W::Pk('B')));
    // With the last argument false, the lower of the two entries becomes the first child: pk(A),
    // then s:pk(B).
    miniscript::internal::WrapTopTwo(W::CTX, Fragment::OR_B, stack, false);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].subs[0].kind, Fragment::WRAP_C);
    EXPECT_EQ(stack[0].subs[1].kind, Fragment::WRAP_S);
    stack.push_back(W::Pk('C'));
    // With true the order is turned round, so the top entry pk(C) comes first and the older or_b
    // second. pk(C) is not of type V, so the result is not a valid and_v; only the order of the
    // children matters here.
    miniscript::internal::WrapTopTwo(W::CTX, Fragment::AND_V, stack, true);
    EXPECT_EQ(stack[0].subs[0].kind, Fragment::WRAP_C);
    EXPECT_EQ(stack[0].subs[1].kind, Fragment::OR_B);

    using miniscript::internal::ParseHexArgument;
    // The span points into the text parameter, which lives until the lambda returns, so the result
    // must hold its own bytes.
    const auto parse = [](std::string text, size_t size) {
        std::span<const char> in{text.data(), text.size()};
        return ParseHexArgument("sha256", in, size);
    };
    const std::string hex64(64, 'a');
    EXPECT_EQ(parse("sha256(" + hex64 + ")", 32), std::vector<unsigned char>(32, 0xaa));
    // Reading ends at the closing bracket, and what follows it does not matter.
    EXPECT_EQ(parse("sha256(" + hex64 + "),rest", 32), std::vector<unsigned char>(32, 0xaa));
    EXPECT_FALSE(parse("sha256(" + std::string(62, 'a') + ")", 32));
    // An odd number of digits cannot make whole bytes; the case before it has whole bytes, but 31
    // of them.
    EXPECT_FALSE(parse("sha256(" + std::string(63, 'a') + ")", 32));
    EXPECT_FALSE(parse("hash256(" + hex64 + ")", 32));
    EXPECT_FALSE(parse("sha256(" + std::string(64, 'g') + ")", 32));
}

} // namespace

namespace {

using miniscript::Availability;
using miniscript::internal::InputStack;

InputStack StackOfSize(size_t element_bytes, bool sig, Availability avail = Availability::YES)
{
    // The size counts a length byte besides the content, so 9 bytes give 10.
    InputStack s{std::vector<unsigned char>(element_bytes, 7)};
    if (sig) s.SetHasSig();
    s.SetAvailable(avail);
    return s;
}

TEST(MiniscriptStackTest, ChoiceAndConcatenation)
{
    // A signature-free stack beats a signed one, whatever the sizes.
    const InputStack big_free = StackOfSize(9, false);
    const InputStack small_signed = StackOfSize(4, true);
    // If some way needs no signature, a third party can use it too, so choosing the signed one
    // would leave the result open to change. That outweighs 10 bytes against 5, and the next
    // checks show that operand order does not matter.
    const InputStack pick = big_free | small_signed;
    EXPECT_EQ(pick.size, 10u);
    EXPECT_FALSE(pick.has_sig);
    EXPECT_TRUE((small_signed | big_free).size == 10u);

    // Two signature-free stacks of equal size: the first, marked malleable.
    InputStack first = StackOfSize(6, false);
    // Swaps the content for a marker without touching the recorded size. Both sides still count 7,
    // and the marker shows which one was taken.
    first.stack = miniscript::internal::ElementList{std::vector<unsigned char>{1}};
    const InputStack second = StackOfSize(6, false);
    const InputStack tie = first | second;
    EXPECT_TRUE(tie.malleable);
    EXPECT_EQ(tie.stack.back(), std::vector<unsigned char>{1});

    // Both signed, one malleable: the other.
    InputStack m = StackOfSize(3, true);
    m.SetMalleable();
    EXPECT_FALSE((m | StackOfSize(8, true)).malleable);
    // Both MAYBE: the larger; YES beats MAYBE.
    EXPECT_EQ((StackOfSize(3, true, Availability::MAYBE) | StackOfSize(8, true, Availability::MAYBE)).size,
              9u);
    // The YES side wins with 9 bytes against 4, so it is not chosen for being smaller.
    EXPECT_EQ((StackOfSize(3, true, Availability::MAYBE) | StackOfSize(8, true)).available,
              Availability::YES);

    // Concatenation: sizes add, MAYBE spreads, NO empties.
    const InputStack cat = StackOfSize(3, false, Availability::MAYBE) + StackOfSize(4, true);
    EXPECT_EQ(cat.available, Availability::MAYBE);
    // The sizes are 4 and 5 with their length bytes. The left operand's elements come first, so
    // the last one is the 4-byte element from the right.
    EXPECT_EQ(cat.size, 9u);
    EXPECT_TRUE(cat.has_sig);
    EXPECT_EQ(cat.stack.size(), 2u);
    EXPECT_EQ(cat.stack.back().size(), 4u);
    // Nothing of the available half remains: its element and its signature flag are dropped, and
    // the size goes to the maximum so that it cannot pass for a cheap choice.
    const InputStack no = StackOfSize(3, true) + miniscript::internal::INVALID;
    EXPECT_EQ(no.available, Availability::NO);
    EXPECT_TRUE(no.stack.empty());
    EXPECT_FALSE(no.has_sig);
    EXPECT_EQ(no.size, std::numeric_limits<uint64_t>::max());

    // The constant stacks.
    using namespace miniscript::internal;
    // ZERO is one empty element, which costs its length byte. EMPTY has no elements at all.
    EXPECT_EQ(ZERO.stack.ToVector(), std::vector<std::vector<unsigned char>>{{}});
    EXPECT_EQ(ZERO.size, 1u);
    EXPECT_EQ(ZERO32.stack.ToVector(),
              std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)});
    // Any other wrong 32-byte value would serve as well as the zeros, so a third party could
    // replace it.
    EXPECT_TRUE(ZERO32.malleable);
    EXPECT_EQ(ZERO32.size, 33u);
    EXPECT_EQ(ONE.stack.ToVector(), std::vector<std::vector<unsigned char>>{{1}});
    EXPECT_EQ(ONE.size, 2u);
    EXPECT_TRUE(EMPTY.stack.empty());
    EXPECT_EQ(EMPTY.available, Availability::YES);
    EXPECT_EQ(INVALID.available, Availability::NO);
    EXPECT_EQ(INVALID.size, std::numeric_limits<uint64_t>::max());
}

TEST(MiniscriptStackTest, CheckedCountsAndEffects)
{
    using miniscript::internal::CombineStackSizes;
    using miniscript::internal::MaxCheckedCounts;
    using miniscript::internal::SumCheckedCounts;
    using miniscript::internal::UnionStackSizes;
    // Hides the file's nullopt constant of the same name; in this test none is an invalid
    // CheckedCount.
    const CheckedCount none{};
    EXPECT_FALSE(SumCheckedCounts(none, 5).valid);
    EXPECT_FALSE(SumCheckedCounts(5, none).valid);
    // The sum wraps modulo 2^32 and stays valid: 0xFFFFFFFF + 2 gives 1. Only a missing operand
    // makes a sum invalid.
    EXPECT_EQ(SumCheckedCounts(0xFFFFFFFFu, 2), CheckedCount{1});
    // A sum needs both parts, while a maximum chooses between alternatives, so here a missing side
    // is ignored and the result is invalid only when both are missing.
    EXPECT_EQ(MaxCheckedCounts(none, 5), CheckedCount{5});
    EXPECT_EQ(MaxCheckedCounts(7, none), CheckedCount{7});
    EXPECT_EQ(MaxCheckedCounts(7, 9), CheckedCount{9});
    EXPECT_FALSE(MaxCheckedCounts(none, none).valid);
    EXPECT_EQ(none.value, 0u);

    // The nets add up: 2 - 1 = 1. The peak is the larger of the second part's own 4 and the first
    // part's 3 shifted by the second net, 3 - 1 = 2. In the next case the first part wins with 6 -
    // 1 = 5.
    EXPECT_EQ(CombineStackSizes(StackEffect{2, 3}, StackEffect{-1, 4}), (StackEffect{1, 4}));
    EXPECT_EQ(CombineStackSizes(StackEffect{2, 6}, StackEffect{-1, 4}), (StackEffect{1, 5}));
    EXPECT_FALSE(CombineStackSizes(StackEffect{}, StackEffect{1, 1}).valid);
    // Each figure is maximised on its own, so the result {2, 5} may match neither alternative. It
    // is a bound on both.
    EXPECT_EQ(UnionStackSizes(StackEffect{2, 1}, StackEffect{1, 5}), (StackEffect{2, 5}));
    EXPECT_EQ(UnionStackSizes(StackEffect{}, StackEffect{1, 5}), (StackEffect{1, 5}));
    EXPECT_EQ(StackEffect{}.net, 0);
}

} // namespace

namespace {

using miniscript::internal::ChildFigures;

/** Random figures of thresh children, now and then missing. */
template<typename T, typename Make>
std::vector<ChildFigures<T>> RandomChildren(std::mt19937& rng, size_t n, Make make)
{
    std::vector<ChildFigures<T>> out;
    for (size_t i = 0; i < n; ++i) {
        T sat = rng() % 9 == 0 ? T{} : make();
        T dsat = rng() % 9 == 0 ? T{} : make();
        // Now and then a child has neither way, which leaves the thresh without any valid choice
        // whatever k is.
        if (rng() % 40 == 0) sat = dsat = T{};
        out.emplace_back(sat, dsat);
    }
    return out;
}

TEST(MiniscriptThreshFigures, DirectChoiceMatchesTable)
{
    using namespace miniscript::internal;
    // A fixed seed, and remainders instead of library distributions, give the same cases on every
    // run and platform.
    std::mt19937 rng{7};
    const auto count = [&] { return CheckedCount{static_cast<uint32_t>(rng() % 200)}; };
    const auto effect = [&] {
        // The net runs from -2 to 4, and the peak starts at the net or 0, whichever is larger, so
        // the generated pairs stay consistent.
        const int32_t net = static_cast<int32_t>(rng() % 7) - 2;
        return StackEffect{net, std::max(0, net) + static_cast<int32_t>(rng() % 6)};
    };
    int compared = 0;
    for (int round = 0; round < 600; ++round) {
        // The first 500 rounds use 1 to 12 children, the last 100 use 64 to 213.
        const size_t n = round < 500 ? 1 + rng() % 12 : 64 + rng() % 150;
        const auto counts = RandomChildren<CheckedCount>(rng, n, count);
        const auto effects = RandomChildren<StackEffect>(rng, n, effect);
        std::vector<uint32_t> ks;
        for (uint32_t k = 0; k <= n; ++k) {
            // Small sets try every k from 0 to n. Large ones take both ends, the middle and about
            // one in forty of the rest, to bound the time spent on the table.
            if (n <= 12 || k <= 2 || k + 1 >= n || k == n / 2 || rng() % 40 == 0) ks.push_back(k);
        }
        for (uint32_t k : ks) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " k=" << k << " round=" << round);
            // The table is the reference. The direct method and the general entry point are each
            // held against it, so a wrong choice of method in the latter would show as well.
            ASSERT_EQ(ThreshCountsDirect(counts, k), ThreshCountTable(counts, k));
            ASSERT_EQ(ThreshCounts(counts, k), ThreshCountTable(counts, k));
            ASSERT_EQ(ThreshEffectsDirect(effects, k), ThreshEffectTable(effects, k));
            ASSERT_EQ(ThreshEffects(effects, k), ThreshEffectTable(effects, k));
            compared += ThreshEffectTable(effects, k).first.valid;
        }
    }
    // Two invalid results are also equal. This makes sure that more than a thousand comparisons
    // had a real first figure.
    EXPECT_GT(compared, 1000);
}

} // namespace

namespace {

/** The descriptor side's key numbers: key i is the letter key 'A' + i. */
struct NumberedKeys
{
    bool KeyCompare(unsigned int a, unsigned int b) const { return a < b; }
    std::vector<unsigned char> KeyBytes(unsigned int i) const
    {
        const CPubKey& key = test::LetterKeys::Get().Pub(static_cast<char>('A' + i));
        return {key.begin(), key.end()};
    }
    std::vector<unsigned char> KeyHash(unsigned int i) const
    {
        // Goes through the letter context so that a number and its letter give the same hash.
        return test::LetterKeyContext<CPubKey>{}.KeyHash(
            test::LetterKeys::Get().Pub(static_cast<char>('A' + i)));
    }
};

TEST_F(MiniscriptTest, NumberedKeysServeTheSameTemplate)
{
    using N = Node<unsigned int>;
    constexpr auto ctx = MiniscriptContext::P2WSH;
    // Builds c:pk_k from the node constructors directly, with the index as the key.
    const auto pk = [&](unsigned int i) {
        std::vector<N> subs;
        subs.emplace_back(ctx, Fragment::PK_K, std::vector<unsigned int>{i});
        return N(ctx, Fragment::WRAP_C, std::move(subs));
    };
    std::vector<N> subs;
    subs.push_back(pk(0));
    subs.push_back(N(ctx, Fragment::WRAP_S, Subs(pk(1))));
    const N tree(ctx, Fragment::OR_B, std::move(subs));
    // Works on a const tree, so the recorded answer can change without the expression changing.
    // Keys are told apart by the order of their indexes.
    tree.DuplicateKeyCheck(NumberedKeys{});
    EXPECT_TRUE(tree.IsSaneTopLevel());
    // The same script as the tree over the letter keys themselves.
    using W = Build<CPubKey>;
    const auto letters = W::Two(Fragment::OR_B, W::Pk('A'), W::S(W::Pk('B')));
    // The tree stores numbers and the context supplies the bytes when the script is written, so
    // index 0 and the letter A must end up as the same push.
    EXPECT_EQ(tree.ToScript(NumberedKeys{}), letters.ToScript(test::LetterKeyContext<CPubKey>{}));
    EXPECT_EQ(TypeLetters(tree.type), TypeLetters(letters.type));
    EXPECT_TRUE(tree.Clone() == tree);
}

} // namespace
