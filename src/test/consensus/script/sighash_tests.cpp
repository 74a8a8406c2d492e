// Signature hashes: each form is checked against a preimage that the test
// builds byte by byte from the rules (for the legacy form, by editing a copy
// of the transaction and serializing it), plus the quirks, the
// precomputation and the midstate cache.
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/script_test_helpers.h>
#include <test/fixtures/transaction_builders.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using script_test::B;
using script_test::Bytes;
using script_test::S;
using test_tx::DoubleSha256;
using test_tx::SerializeWith;

/** Appends integers, CompactSizes and bytes in wire form. */
struct Preimage
{
    // Grows with each call and is never reset, so each hash needs its own Preimage. The methods
    // return the object itself, so a chain of calls reads in the order of the fields.
    Bytes bytes;

    Preimage& U8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    // Appends the low width bytes, lowest first, and drops the rest: LE(0x0102, 2) gives 02 01.
    // The width must not exceed 8, since a shift by 64 or more is undefined.
    Preimage& LE(uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Picks the shortest form. 252 is the single byte fc, 253 becomes fd fd 00, and 65536 becomes
    // fe 00 00 01 00.
    Preimage& Compact(uint64_t n)
    {
        if (n < 253) return U8(static_cast<uint8_t>(n));
        if (n <= 0xffff) return U8(0xfd).LE(n, 2);
        if (n <= 0xffffffff) return U8(0xfe).LE(n, 4);
        return U8(0xff).LE(n, 8);
    }
    // Writes no length; callers that need one put Compact in front.
    Preimage& Raw(std::span<const unsigned char> b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Copies the 32 bytes in stored order, without the reversal used when hashes are displayed.
    Preimage& Hash(const uint256& h) { return Raw(std::span{h.data(), h.size()}); }
    Preimage& Script(const CScript& s) { return Compact(s.size()).Raw(std::span{s.data(), s.size()}); }
    Preimage& OutPoint(const COutPoint& o) { return Hash(o.hash.ToUint256()).LE(o.n, 4); }
    // The cast to unsigned keeps the bit pattern, so a negative amount is written in two's
    // complement.
    Preimage& Output(const CTxOut& o)
    {
        return LE(static_cast<uint64_t>(o.nValue), 8).Script(o.scriptPubKey);
    }
};

// A single SHA-256, as the taproot parts need it. The legacy and v0 references use DoubleSha256
// instead.
uint256 Sha256(const Bytes& b)
{
    uint256 out;
    Sha256Hasher{}.Append(b.data(), b.size()).Digest(out.data());
    return out;
}

// Hashes the tag once and puts that digest twice in front of the message, so equal messages under
// different tags give different results.
uint256 TaggedHash(const std::string& tag, const Bytes& msg)
{
    const uint256 t = Sha256(Bytes(tag.begin(), tag.end()));
    Preimage p;
    p.Hash(t).Hash(t).Raw(msg);
    return Sha256(p.bytes);
}

/** A script code of pushes, plain opcodes and code separators. */
CScript RandomScriptCode(std::mt19937_64& rng)
{
    CScript s;
    // Between 0 and 11 operations, so the empty script comes up too.
    const size_t ops = rng() % 12;
    for (size_t i = 0; i < ops; ++i) {
        switch (rng() % 4) {
        case 0:
            s << OP_CODESEPARATOR;
            break;
        case 1:
            // Lengths run from 0 to 79 and pass 75, the longest direct push, so longer push forms
            // occur as well. The random data may contain the separator's byte value, which must
            // stay because it is data and not an opcode.
            s << test_tx::RandomBytes(rng, rng() % 80);
            break;
        case 2:
            s << OP_CHECKSIG;
            break;
        default:
            s << OP_DUP;
            break;
        }
    }
    return s;
}

// Walks the script one operation at a time, since a plain search for the byte would also hit push
// data. For example, 76ab76abac becomes 7676ac.
CScript WithoutSeparators(const CScript& s)
{
    CScript out;
    const unsigned char* pc = s.begin();
    while (pc < s.end()) {
        const unsigned char* start = pc;
        Opcode opcode;
        // A push that runs past the end stops the walk and its bytes are dropped. The random
        // scripts contain only complete pushes; truncated ones have their own test with
        // handwritten preimages.
        if (!ReadScriptOp(pc, s.end(), opcode)) break;
        // Reading has moved pc past the opcode and its data, so the range from start to pc is the
        // whole operation.
        if (opcode != OP_CODESEPARATOR) out.insert(out.end(), start, pc);
    }
    return out;
}

/** The legacy hash by the old recipe: blank and trim a copy, serialize it,
 *  append the hash type, double SHA-256. */
uint256 LegacyReference(const CScript& script_code, CMutableTransaction tx, unsigned int in,
                        int32_t hash_type)
{
    // The low five bits choose the output rule: 0x23 and 0x7fffff03 both give 3, SINGLE, while
    // 0x1f is neither NONE nor SINGLE and acts like ALL.
    const int base = hash_type & 0x1f;
    // This must come before the edits, because the SINGLE branch below keeps output number in,
    // which has to exist.
    if (base == SIGHASH_SINGLE && in >= tx.vout.size()) return uint256::ONE;
    for (auto& txin : tx.vin)
        txin.scriptSig.clear();
    // Only the signed input carries a script, and it is the script code without separators, not
    // the script from the transaction.
    tx.vin[in].scriptSig = WithoutSeparators(script_code);
    if (base == SIGHASH_NONE || base == SIGHASH_SINGLE) {
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            // Sequences of the other inputs are zeroed, so their owners may change them without
            // breaking this signature.
            if (i != in) tx.vin[i].nSequence = 0;
        }
    }
    if (base == SIGHASH_NONE) tx.vout.clear();
    if (base == SIGHASH_SINGLE) {
        // Keeps the outputs up to the matching one and blanks those before it. With in = 1 and
        // three outputs, output 0 is blanked, output 1 stays and output 2 is cut off.
        tx.vout.resize(in + 1);
        for (unsigned int i = 0; i < in; ++i)
            tx.vout[i].SetNull();
    }
    // This has to be the last edit: afterwards the signed input sits at index 0, and the steps
    // above find it by in.
    if (hash_type & SIGHASH_ANYONECANPAY) tx.vin = {tx.vin[in]};
    Bytes ser = SerializeWith(tx, TX_FORM_LEGACY);
    Preimage p;
    // The whole 32-bit type is appended and not just the masked part, so -1 adds ff ff ff ff. This
    // is why types with the same rule still give different hashes.
    p.Raw(ser).LE(static_cast<uint32_t>(hash_type), 4);
    return DoubleSha256(p.bytes);
}

/** The witness v0 preimage, field by field. */
uint256 WitnessV0Reference(const CScript& script_code, const CMutableTransaction& tx, unsigned int in,
                           int32_t hash_type, CAmount amount)
{
    const int base = hash_type & 0x1f;
    const bool acp = hash_type & SIGHASH_ANYONECANPAY;
    // All three start as zero and stay so when the hash type leaves that part out. The zeros are
    // still written, so the fields keep their positions.
    uint256 prevouts, sequences, outputs;
    if (!acp) {
        Preimage p;
        for (const auto& txin : tx.vin)
            p.OutPoint(txin.prevout);
        prevouts = DoubleSha256(p.bytes);
    }
    // Sequences of all inputs count only when every input and all outputs are signed; SINGLE, NONE
    // or ANYONECANPAY leaves zeros.
    if (!acp && base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        Preimage p;
        for (const auto& txin : tx.vin)
            p.LE(txin.nSequence, 4);
        sequences = DoubleSha256(p.bytes);
    }
    if (base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        Preimage p;
        for (const auto& out : tx.vout)
            p.Output(out);
        outputs = DoubleSha256(p.bytes);
    } else if (base == SIGHASH_SINGLE && in < tx.vout.size()) {
        Preimage p;
        // SINGLE covers the matching output alone. Without one, the field stays zero and hashing
        // goes on, unlike the legacy form, which returns one.
        p.Output(tx.vout[in]);
        outputs = DoubleSha256(p.bytes);
    }
    Preimage p;
    // The script code goes in whole, separators included, with its length in front.
    p.LE(tx.version, 4).Hash(prevouts).Hash(sequences).OutPoint(tx.vin[in].prevout).Script(script_code);
    p.LE(static_cast<uint64_t>(amount), 8).LE(tx.vin[in].nSequence, 4).Hash(outputs).LE(tx.nLockTime, 4);
    // As in the legacy form, all four bytes of the type are hashed and not only the masked value.
    p.LE(static_cast<uint32_t>(hash_type), 4);
    return DoubleSha256(p.bytes);
}

// What a taproot hash needs beyond the transaction and the spent outputs. The defaults describe a
// key path spend without an annex; leaf_hash and codesep_pos are read only when tapscript is set.
struct TaprootSpend
{
    bool has_annex{false};
    Bytes annex;
    bool tapscript{false};
    uint256 leaf_hash;
    // This default is the value for a script in which no code separator has run.
    uint32_t codesep_pos{0xFFFFFFFF};
};

/** The taproot preimage, field by field. */
uint256 TaprootReference(const CMutableTransaction& tx, const std::vector<CTxOut>& spent, unsigned int in,
                         uint8_t hash_type, const TaprootSpend& spend)
{
    // Type 0 selects the same parts as ALL, and 0x83 & 3 gives 3, SINGLE. Callers must pass
    // defined types only, and SINGLE only with a matching output, because nothing here checks
    // either.
    const uint8_t output_type = hash_type == 0 ? 1 : (hash_type & 3);
    const bool acp = hash_type & 0x80;
    Preimage p;
    // The first zero byte is the epoch. The type is written as given and not as output_type, which
    // keeps 0x00 and 0x01 apart.
    p.U8(0).U8(hash_type).LE(tx.version, 4).LE(tx.nLockTime, 4);
    // One digest each for outpoints, amounts, scripts and sequences of all inputs. The amounts and
    // scripts come from the spent outputs, so spent must have one entry per input, in input order.
    if (!acp) {
        Preimage prevouts, amounts, scripts, sequences;
        for (const auto& txin : tx.vin)
            prevouts.OutPoint(txin.prevout);
        for (const auto& out : spent)
            amounts.LE(static_cast<uint64_t>(out.nValue), 8);
        for (const auto& out : spent)
            scripts.Script(out.scriptPubKey);
        for (const auto& txin : tx.vin)
            sequences.LE(txin.nSequence, 4);
        p.Hash(Sha256(prevouts.bytes)).Hash(Sha256(amounts.bytes)).Hash(Sha256(scripts.bytes));
        p.Hash(Sha256(sequences.bytes));
    }
    // The digest over all outputs goes before the spend type byte, while the one for SINGLE comes
    // after the annex.
    if (output_type == 1) {
        Preimage outputs;
        for (const auto& out : tx.vout)
            outputs.Output(out);
        p.Hash(Sha256(outputs.bytes));
    }
    // The low bit marks the annex and 2 marks a script path, so a tapscript spend with an annex
    // gives 3.
    p.U8(static_cast<uint8_t>((spend.tapscript ? 2 : 0) + (spend.has_annex ? 1 : 0)));
    // With ANYONECANPAY the input's own data is written in place of its index, so the signature
    // does not depend on the input's position.
    if (acp) {
        p.OutPoint(tx.vin[in].prevout).Output(spent[in]).LE(tx.vin[in].nSequence, 4);
    } else {
        p.LE(in, 4);
    }
    if (spend.has_annex) {
        Preimage a;
        // The annex is hashed with its length in front, and only the digest enters the preimage.
        a.Compact(spend.annex.size()).Raw(spend.annex);
        p.Hash(Sha256(a.bytes));
    }
    if (output_type == 3) {
        Preimage o;
        // Reads output number in without a range check.
        o.Output(tx.vout[in]);
        p.Hash(Sha256(o.bytes));
    }
    // The zero byte between leaf hash and separator position is the key version.
    if (spend.tapscript) p.Hash(spend.leaf_hash).U8(0).LE(spend.codesep_pos, 4);
    return TaggedHash("TapSighash", p.bytes);
}

CMutableTransaction FixedTransaction(size_t inputs, size_t outputs)
{
    // The fixed seed gives the same transaction for the same arguments, so failures can be
    // repeated. A different input count also changes the random output scripts, since all values
    // come from one generator.
    std::mt19937_64 rng{42};
    CMutableTransaction tx;
    tx.version = 2;
    // Four different bytes, so a mistake in byte order changes the hash.
    tx.nLockTime = 0x11223344;
    for (size_t i = 0; i < inputs; ++i) {
        // Each input gets its own outpoint index and sequence, from 3 and 0xfffffff0 upwards, so
        // taking a field from the wrong input shows up.
        tx.vin.emplace_back(
            COutPoint{Txid::FromUint256(test_tx::RandomHash(rng)), static_cast<uint32_t>(i + 3)}, S("51"),
            static_cast<uint32_t>(0xfffffff0 + i));
    }
    for (size_t i = 0; i < outputs; ++i) {
        tx.vout.emplace_back(static_cast<CAmount>(1000 * (i + 1)), test_tx::RandomScript(rng, 30));
    }
    return tx;
}

/** The legacy SIGHASH_ALL hash of the one input of a one-output
 *  transaction whose script code is written as the length prefix and the
 *  given bytes (which may disagree, as the quirks make them). */
uint256 OneInputLegacyHash(const CMutableTransaction& tx, uint64_t prefix, const Bytes& written)
{
    // Prefix and bytes are separate arguments because Script() would always write a matching
    // length. The fixed counts of 1 mean the transaction must have exactly one input and one
    // output.
    Preimage p;
    p.LE(tx.version, 4).Compact(1).OutPoint(tx.vin[0].prevout).Compact(prefix).Raw(written);
    p.LE(tx.vin[0].nSequence, 4).Compact(1).Output(tx.vout[0]).LE(tx.nLockTime, 4).LE(SIGHASH_ALL, 4);
    return DoubleSha256(p.bytes);
}

// Defined types together with odd ones that the legacy and v0 hashes must still accept. 0xa3 acts
// as SINGLE with ANYONECANPAY. 0xff and -1 select the same parts but append different bytes: ff 00
// 00 00 against ff ff ff ff.
const int32_t LEGACY_HASH_TYPES[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x1f, 0x21, 0x23, 0x41,
                                     0x80, 0x81, 0x82, 0x83, 0x84, 0xa3, 0xff, -1,   0x7fffff03};

TEST(LegacySighashTest, MatchesTheEditedCopyRecipe)
{
    // A fixed seed makes the random rounds repeatable.
    std::mt19937_64 rng{7};
    for (int round = 0; round < 40; ++round) {
        const CMutableTransaction mtx = test_tx::RandomTransaction(rng, round % 2 == 0);
        const CTransaction tx{mtx};
        const CScript script_code = RandomScriptCode(rng);
        for (unsigned int in = 0; in < mtx.vin.size(); ++in) {
            for (const int32_t hash_type : LEGACY_HASH_TYPES) {
                const uint256 expected = LegacyReference(script_code, mtx, in, hash_type);
                // The hash function takes both transaction types, and each must match the
                // reference.
                EXPECT_EQ(ComputeSignatureHash(script_code, mtx, in, hash_type, 0, SigVersion::BASE),
                          expected);
                EXPECT_EQ(ComputeSignatureHash(script_code, tx, in, hash_type, 0, SigVersion::BASE),
                          expected);
            }
        }
    }
}

TEST(LegacySighashTest, SingleWithoutMatchingOutputIsOne)
{
    // Three inputs and two outputs leave input 2 without a partner. The types 0x23 and 0x43 also
    // count as SINGLE, since their low five bits are 3.
    const CMutableTransaction tx = FixedTransaction(3, 2);
    for (const int32_t hash_type : {0x03, 0x83, 0x23, 0x43}) {
        EXPECT_EQ(ComputeSignatureHash(S("ac"), tx, 2, hash_type, 0, SigVersion::BASE), uint256::ONE);
    }
    // Input 1 still has output 1, so the special answer must not appear at the last valid index.
    EXPECT_NE(ComputeSignatureHash(S("ac"), tx, 1, 0x03, 0, SigVersion::BASE), uint256::ONE);
    // The number one is the answer, not an error: byte 0 is 1, the rest 0.
    const uint256 out_of_range = ComputeSignatureHash(S("ac"), tx, 2, SIGHASH_SINGLE, 0, SigVersion::BASE);
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{out_of_range.data(), out_of_range.size()}),
              "01" + std::string(62, '0'));
}

TEST(LegacySighashTest, CodeSeparatorsAreLeftOut)
{
    const CMutableTransaction tx = FixedTransaction(1, 1);
    // OP_DUP OP_CODESEPARATOR OP_DUP OP_CODESEPARATOR OP_CHECKSIG
    const CScript code = S("76ab76abac");
    // The prefix is 3, the five bytes of the script less its two separators, and here it agrees
    // with the bytes written.
    EXPECT_EQ(ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE),
              OneInputLegacyHash(tx, 3, B("7676ac")));
}

TEST(LegacySighashTest, TruncatedPushCountedButNotWritten)
{
    const CMutableTransaction tx = FixedTransaction(1, 1);
    // OP_CODESEPARATOR, then a push that claims 5 bytes where 1 remains: the
    // prefix counts 3 - 1 = 2 bytes, but only the push opcode is written.
    const CScript code = S("ab05aa");
    EXPECT_EQ(ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE),
              OneInputLegacyHash(tx, 2, B("05")));

    // A separator after the truncation is never seen: 4c (PUSHDATA1 without
    // its length byte) stops the walk at once.
    const CScript code2 = S("764c");
    EXPECT_EQ(ComputeSignatureHash(code2, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE),
              OneInputLegacyHash(tx, 2, B("764c")));
}

TEST(WitnessV0SighashTest, MatchesThePreimage)
{
    std::mt19937_64 rng{11};
    for (int round = 0; round < 40; ++round) {
        const CMutableTransaction mtx = test_tx::RandomTransaction(rng, true);
        const CTransaction tx{mtx};
        const CScript script_code = RandomScriptCode(rng);
        const CAmount amount = static_cast<CAmount>(rng() % 100000000);
        // Built once and shared by all inputs and types of the round. Types that sign only part of
        // the transaction must still give the reference hash when this data is at hand.
        const PrecomputedTransactionData precomputed{tx};
        for (unsigned int in = 0; in < mtx.vin.size(); ++in) {
            for (const int32_t hash_type : LEGACY_HASH_TYPES) {
                // The reference works from the transaction alone, so a wrong precomputed value
                // cannot hide by being used on both sides.
                const uint256 expected = WitnessV0Reference(script_code, mtx, in, hash_type, amount);
                EXPECT_EQ(
                    ComputeSignatureHash(script_code, mtx, in, hash_type, amount, SigVersion::WITNESS_V0),
                    expected);
                EXPECT_EQ(ComputeSignatureHash(script_code, tx, in, hash_type, amount, SigVersion::WITNESS_V0,
                                               &precomputed),
                          expected);
            }
        }
    }
}

// Input 2 has no output 2. Here v0 must hash a zero field and not return one, and the preimage is
// written out a second time so that the check does not rest on the reference function alone.
TEST(WitnessV0SighashTest, SingleWithoutOutputHashesZeroOutputs)
{
    const CMutableTransaction tx = FixedTransaction(3, 1);
    const CScript code = S("76ab76ac");
    const uint256 hash = ComputeSignatureHash(code, tx, 2, SIGHASH_SINGLE, 5000, SigVersion::WITNESS_V0);
    EXPECT_NE(hash, uint256::ONE);
    EXPECT_EQ(hash, WitnessV0Reference(code, tx, 2, SIGHASH_SINGLE, 5000));
    // The script code goes in unchanged, separators and all.
    Preimage p;
    Preimage prevouts;
    for (const auto& txin : tx.vin)
        prevouts.OutPoint(txin.prevout);
    // The zero hash after the outpoints is the sequences field, which SINGLE leaves out. The
    // outpoints are still hashed because ANYONECANPAY is not set.
    p.LE(tx.version, 4).Hash(DoubleSha256(prevouts.bytes)).Hash(uint256{}).OutPoint(tx.vin[2].prevout);
    p.Compact(4)
        .Raw(B("76ab76ac"))
        .LE(5000, 8)
        .LE(tx.vin[2].nSequence, 4)
        .Hash(uint256{})
        .LE(tx.nLockTime, 4);
    p.LE(SIGHASH_SINGLE, 4);
    EXPECT_EQ(hash, DoubleSha256(p.bytes));
}

TEST(SighashCacheTest, SlotIndex)
{
    // Three slots for the output rule, plus 3 for ANYONECANPAY: everything but NONE and SINGLE
    // falls into slot 0, NONE is 1 and SINGLE is 2. So 0x23 gives 2, and 0x83 gives 2 + 3 = 5.
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x01), 0u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x00), 0u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x04), 0u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x02), 1u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x03), 2u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x23), 2u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x81), 3u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x82), 4u);
    EXPECT_EQ(SighashMidstateCache::SlotIndex(0x83), 5u);
}

TEST(SighashCacheTest, CachedHashesEqualFreshOnes)
{
    std::mt19937_64 rng{5};
    for (int round = 0; round < 20; ++round) {
        const CMutableTransaction tx = test_tx::RandomTransaction(rng, true);
        // One input is chosen for the whole round. The cache is looked up by hash type, script
        // code and version, not by transaction or input, so one cache must serve a single input of
        // a single transaction.
        const unsigned int in = static_cast<unsigned int>(rng() % tx.vin.size());
        const CScript codes[] = {RandomScriptCode(rng), RandomScriptCode(rng)};
        SighashMidstateCache cache;
        // Mixed order: the same slot is asked for different codes, versions
        // and hash types of one class.
        for (int k = 0; k < 60; ++k) {
            // Two codes, two versions and six slots over 60 draws make entries repeat and replace
            // each other, so both hits and mismatches occur.
            const CScript& code = codes[rng() % 2];
            const int32_t hash_type = LEGACY_HASH_TYPES[rng() % std::size(LEGACY_HASH_TYPES)];
            const SigVersion sigversion = rng() % 2 ? SigVersion::BASE : SigVersion::WITNESS_V0;
            // The second call has no cache and serves as the expected value; a stale entry would
            // make the two differ.
            EXPECT_EQ(ComputeSignatureHash(code, tx, in, hash_type, 777, sigversion, nullptr, &cache),
                      ComputeSignatureHash(code, tx, in, hash_type, 777, sigversion));
        }
    }
}

TEST(SighashCacheTest, OneSlotTwoHashTypes)
{
    const CMutableTransaction tx = FixedTransaction(2, 2);
    const CScript code = S("76a9ac");
    SighashMidstateCache cache;
    const uint256 all = ComputeSignatureHash(code, tx, 0, 0x01, 0, SigVersion::BASE, nullptr, &cache);
    // Types 0x01 and 0x04 share slot 0 but must differ in the result. The stored state therefore
    // has to end before the type bytes, which are added for each request.
    const uint256 four = ComputeSignatureHash(code, tx, 0, 0x04, 0, SigVersion::BASE, nullptr, &cache);
    EXPECT_NE(all, four);
    EXPECT_EQ(four, LegacyReference(code, tx, 0, 0x04));
    // The stored state serves the next request of the slot.
    HashWriter restored;
    EXPECT_TRUE(cache.Restore(0x01, code, SigVersion::BASE, restored));
    // The slot is filled, but for another script code, so the lookup must fail instead of
    // returning a state that does not fit. The next line asks for a slot that was never filled.
    EXPECT_FALSE(cache.Restore(0x01, S("76"), SigVersion::BASE, restored));
    EXPECT_FALSE(cache.Restore(0x02, code, SigVersion::BASE, restored));
    // A state saved for one signature version never answers for the other.
    EXPECT_FALSE(cache.Restore(0x01, code, SigVersion::WITNESS_V0, restored));
}

TEST(PrecomputedDataTest, HashesOfTheTransaction)
{
    const CMutableTransaction tx = FixedTransaction(3, 2);
    Preimage prevouts, sequences, outputs;
    for (const auto& txin : tx.vin)
        prevouts.OutPoint(txin.prevout);
    for (const auto& txin : tx.vin)
        sequences.LE(txin.nSequence, 4);
    for (const auto& out : tx.vout)
        outputs.Output(out);
    // These helpers return single SHA-256 digests. Taproot uses them directly, and the v0 form
    // hashes them once more.
    EXPECT_EQ(HashPrevouts(tx), Sha256(prevouts.bytes));
    EXPECT_EQ(HashSequences(tx), Sha256(sequences.bytes));
    EXPECT_EQ(HashOutputs(tx), Sha256(outputs.bytes));
    // The second amount needs more than 32 bits and is written as 05 04 03 02 01 00 00 00, which
    // shows that all eight bytes count. The empty script adds only its zero length.
    const std::vector<CTxOut> spent{CTxOut{5, S("51")}, CTxOut{0x0102030405, S("")}};
    Preimage amounts, scripts;
    amounts.LE(5, 8).LE(0x0102030405, 8);
    scripts.Compact(1).Raw(B("51")).Compact(0);
    EXPECT_EQ(HashSpentAmounts(spent), Sha256(amounts.bytes));
    EXPECT_EQ(HashSpentScripts(spent), Sha256(scripts.bytes));
}

TEST(PrecomputedDataTest, WhatPrepareComputes)
{
    CMutableTransaction tx = FixedTransaction(2, 2);
    {
        // No witness, no force: nothing.
        PrecomputedTransactionData data{tx};
        EXPECT_FALSE(data.m_v0_ready);
        EXPECT_FALSE(data.m_taproot_ready);
        EXPECT_FALSE(data.m_spent_outputs_ready);
        // Parts that were not computed stay null, so the ready flags have to be checked before the
        // hashes are used.
        EXPECT_TRUE(data.m_prevouts_sha.IsNull());
        EXPECT_TRUE(data.m_v0_prevouts_hash.IsNull());
    }
    {
        // Force without spent outputs: v0 only.
        PrecomputedTransactionData data;
        data.Prepare(tx, {}, /*force=*/true);
        EXPECT_TRUE(data.m_v0_ready);
        EXPECT_FALSE(data.m_taproot_ready);
        EXPECT_EQ(data.m_prevouts_sha, HashPrevouts(tx));
        // Hashing the single digest again gives the double SHA-256 that v0 needs, so one pass over
        // the inputs serves both forms.
        EXPECT_EQ(data.m_v0_prevouts_hash, Sha256Of32Bytes(HashPrevouts(tx)));
        EXPECT_EQ(data.m_v0_sequences_hash, Sha256Of32Bytes(HashSequences(tx)));
        EXPECT_EQ(data.m_v0_outputs_hash, Sha256Of32Bytes(HashOutputs(tx)));
    }
    // This witness stays in place for the next three blocks and is cleared in the last one, so the
    // order of the blocks matters.
    tx.vin[1].scriptWitness.stack = {B("aa")};
    {
        // A witness input without known spent outputs counts as v0.
        PrecomputedTransactionData data{tx};
        EXPECT_TRUE(data.m_v0_ready);
        EXPECT_FALSE(data.m_taproot_ready);
    }
    {
        // Spent output of 34 bytes starting 51: taproot, whatever the rest.
        std::vector<CTxOut> spent{CTxOut{1, S("00")}, CTxOut{2, S("51" + std::string(66, 'f'))}};
        PrecomputedTransactionData data;
        data.Prepare(tx, std::move(spent));
        // The list is moved into the data object, so the caller's vector is left empty.
        EXPECT_TRUE(spent.empty());
        EXPECT_TRUE(data.m_spent_outputs_ready);
        EXPECT_TRUE(data.m_taproot_ready);
        // Input 0 has no witness, so its spent output asks for no precomputation; only input 1
        // decides.
        EXPECT_FALSE(data.m_v0_ready);
        EXPECT_EQ(data.m_spent_outputs.size(), 2u);
        EXPECT_EQ(data.m_spent_amounts_sha, HashSpentAmounts(data.m_spent_outputs));
        EXPECT_EQ(data.m_spent_scripts_sha, HashSpentScripts(data.m_spent_outputs));
        EXPECT_EQ(data.m_outputs_sha, HashOutputs(tx));
    }
    {
        // A 34-byte v0 script-hash output is v0.
        std::vector<CTxOut> spent{CTxOut{1, S("00")}, CTxOut{2, S("0020" + std::string(64, '1'))}};
        PrecomputedTransactionData data;
        data.Prepare(tx, std::move(spent));
        EXPECT_TRUE(data.m_v0_ready);
        EXPECT_FALSE(data.m_taproot_ready);
    }
    {
        // Known spent outputs and no witness: nothing but the outputs.
        tx.vin[1].scriptWitness.stack.clear();
        PrecomputedTransactionData data;
        // Witnesses trigger the computation, not the spent outputs alone. The outputs are still
        // stored and marked as ready.
        data.Prepare(tx, {CTxOut{1, S("00")}, CTxOut{2, S("00")}});
        EXPECT_TRUE(data.m_spent_outputs_ready);
        EXPECT_FALSE(data.m_v0_ready);
        EXPECT_FALSE(data.m_taproot_ready);
        // Without spent outputs it may be prepared again.
        PrecomputedTransactionData again;
        // The first call knows no spent outputs and finds no witness, so it leaves the object open
        // for a second, forced call.
        again.Prepare(tx, {});
        again.Prepare(tx, {}, true);
        EXPECT_TRUE(again.m_v0_ready);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, since death tests start
// child processes.
TEST(PrecomputedDataDeathTest, WrongUse)
{
    const CMutableTransaction tx = FixedTransaction(2, 1);
    // One spent output for two inputs. A list that is not empty must have one entry per input,
    // while an empty list means the outputs are unknown.
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Prepare(tx, {CTxOut{1, S("51")}});
        },
        "m_spent_outputs.size\\(\\) == txTo.vin.size\\(\\)");
    // Once the spent outputs are stored, a second Prepare stops, even with an empty list.
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Prepare(tx, {CTxOut{1, S("51")}, CTxOut{1, S("51")}});
            data.Prepare(tx, {});
        },
        "!m_spent_outputs_ready");
    // Index 2 is the first one past the two inputs.
    EXPECT_DEATH(ComputeSignatureHash(S(""), tx, 2, 1, 0, SigVersion::BASE), "nIn < txTo.vin.size\\(\\)");
}

// Three inputs and two outputs, so inputs 0 and 1 have a matching output and input 2 does not.
// m_spent stays in the fixture as the source for the reference preimages.
class TaprootSighashTest : public testing::Test
{
protected:
    CMutableTransaction m_tx{FixedTransaction(3, 2)};
    // A taproot output, a v0 key-hash output and a one-byte script, so the digests over spent
    // amounts and scripts cover different kinds and lengths.
    std::vector<CTxOut> m_spent{CTxOut{100, S("5120" + std::string(64, 'a'))},
                                CTxOut{200, S("0014" + std::string(40, 'b'))}, CTxOut{300, S("51")}};
    PrecomputedTransactionData m_data;

    void SetUp() override
    {
        // Prepare is not forced here, so the taproot data is computed only because input 0 has a
        // witness and spends a taproot output.
        m_tx.vin[0].scriptWitness.stack = {B("00")};
        // Passes a copy, because Prepare takes over the list and the tests still need m_spent.
        m_data.Prepare(m_tx, std::vector<CTxOut>(m_spent));
        ASSERT_TRUE(m_data.m_taproot_ready);
    }

    // Fills in what a script run would have recorded about the annex. The hash function takes the
    // finished digest, so the length prefix has to be included here.
    static ScriptExecData KeyPathData(bool annex = false, const Bytes& annex_bytes = {})
    {
        ScriptExecData e;
        e.m_annex_init = true;
        e.m_has_annex = annex;
        if (annex) {
            Preimage a;
            a.Compact(annex_bytes.size()).Raw(annex_bytes);
            e.m_annex_digest = Sha256(a.bytes);
        }
        return e;
    }
};

TEST_F(TaprootSighashTest, DefinedHashTypesMatchThePreimage)
{
    const Bytes annex = B("50aabbcc");
    for (const uint8_t hash_type : {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
        // Input 2 is left out because SINGLE is among the types and needs a matching output.
        for (unsigned int in = 0; in < 2; ++in) {
            for (const bool with_annex : {false, true}) {
                TaprootSpend spend;
                spend.has_annex = with_annex;
                spend.annex = annex;
                // The annex is passed even when with_annex is false, and it must then have no
                // effect on the digest.
                ScriptExecData e = KeyPathData(with_annex, annex);
                uint256 hash;
                ASSERT_TRUE(ComputeTaprootSignatureHash(hash, e, m_tx, in, hash_type, SigVersion::TAPROOT,
                                                        m_data, MissingDataBehavior::FAIL));
                EXPECT_EQ(hash, TaprootReference(m_tx, m_spent, in, hash_type, spend)) << int{hash_type};

                // Script path: leaf hash, key version and code separator position follow.
                spend.tapscript = true;
                // An arbitrary 32-byte value; the signature hash copies the leaf hash and does not
                // check it against a script.
                spend.leaf_hash = Sha256(B("0102"));
                // Covers both the value for no separator and a real position.
                spend.codesep_pos = in == 0 ? 0xFFFFFFFF : 7;
                // Both flags must be set before a tapscript hash, which asserts them before
                // reading the values.
                e.m_tapleaf_hash_init = true;
                e.m_tapleaf_hash = spend.leaf_hash;
                e.m_codeseparator_pos_init = true;
                e.m_codeseparator_pos = spend.codesep_pos;
                // The key path call may have stored the output hash for SINGLE; clearing it makes
                // the next call compute it again.
                e.m_single_output_hash.reset();
                ASSERT_TRUE(ComputeTaprootSignatureHash(hash, e, CTransaction{m_tx}, in, hash_type,
                                                        SigVersion::TAPSCRIPT, m_data,
                                                        MissingDataBehavior::FAIL));
                EXPECT_EQ(hash, TaprootReference(m_tx, m_spent, in, hash_type, spend)) << int{hash_type};
            }
        }
    }
}

TEST_F(TaprootSighashTest, DefaultDiffersFromAllOnlyInTheTypeByte)
{
    ScriptExecData e = KeyPathData();
    uint256 h0, h1;
    ASSERT_TRUE(ComputeTaprootSignatureHash(h0, e, m_tx, 0, 0x00, SigVersion::TAPROOT, m_data,
                                            MissingDataBehavior::FAIL));
    ASSERT_TRUE(ComputeTaprootSignatureHash(h1, e, m_tx, 0, 0x01, SigVersion::TAPROOT, m_data,
                                            MissingDataBehavior::FAIL));
    // The two preimages differ in their second byte alone, and the reference then confirms that
    // type 0 covers all outputs as ALL does.
    EXPECT_NE(h0, h1);
    EXPECT_EQ(h0, TaprootReference(m_tx, m_spent, 0, 0x00, {}));
}

TEST_F(TaprootSighashTest, UndefinedTypesAndSingleWithoutOutputFail)
{
    // The whole byte has to be checked, not just its low bits: 0x41 & 3 would give 1 and pass as
    // ALL. 0x80 fails because ANYONECANPAY needs an output type beside it.
    for (const uint8_t hash_type : {0x04, 0x80, 0x84, 0x41, 0xff}) {
        ScriptExecData e = KeyPathData();
        uint256 hash;
        EXPECT_FALSE(ComputeTaprootSignatureHash(hash, e, m_tx, 0, hash_type, SigVersion::TAPROOT, m_data,
                                                 MissingDataBehavior::FAIL))
            << int{hash_type};
    }
    // The types are valid, but input 2 has no output 2. Taproot reports failure here, where the
    // legacy form returns one and v0 hashes zeros.
    for (const uint8_t hash_type : {0x03, 0x83}) {
        ScriptExecData e = KeyPathData();
        uint256 hash;
        EXPECT_FALSE(ComputeTaprootSignatureHash(hash, e, m_tx, 2, hash_type, SigVersion::TAPROOT, m_data,
                                                 MissingDataBehavior::FAIL));
        // Input 2 with ALL is fine.
        EXPECT_TRUE(ComputeTaprootSignatureHash(hash, e, m_tx, 2, 0x01, SigVersion::TAPROOT, m_data,
                                                MissingDataBehavior::FAIL));
    }
}

TEST_F(TaprootSighashTest, SingleOutputHashIsCachedInTheExecutionData)
{
    ScriptExecData e = KeyPathData();
    uint256 first, second;
    ASSERT_TRUE(ComputeTaprootSignatureHash(first, e, m_tx, 1, 0x03, SigVersion::TAPROOT, m_data,
                                            MissingDataBehavior::FAIL));
    // The first SINGLE signature stores the digest of output 1 in the execution data, so such data
    // belongs to one input and must not be reused for another.
    ASSERT_TRUE(e.m_single_output_hash.has_value());
    Preimage o;
    o.Output(m_tx.vout[1]);
    EXPECT_EQ(*e.m_single_output_hash, Sha256(o.bytes));
    // A later signature of the input takes the stored value as it is.
    e.m_single_output_hash = uint256::ONE;
    ASSERT_TRUE(ComputeTaprootSignatureHash(second, e, m_tx, 1, 0x03, SigVersion::TAPROOT, m_data,
                                            MissingDataBehavior::FAIL));
    // The value planted above is wrong on purpose; a different hash shows that it was used and not
    // computed again.
    EXPECT_NE(first, second);
}

TEST_F(TaprootSighashTest, MissingData)
{
    // Forced without spent outputs, this holds the v0 hashes but nothing for taproot.
    PrecomputedTransactionData v0_only;
    v0_only.Prepare(m_tx, {}, true);
    ScriptExecData e = KeyPathData();
    uint256 hash;
    EXPECT_FALSE(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::TAPROOT, v0_only,
                                             MissingDataBehavior::FAIL));
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::TAPROOT, v0_only,
                                             MissingDataBehavior::ABORT),
                 "Missing data");
    // A value outside the enumeration must stop the process too, and not pass for either
    // behaviour.
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::TAPROOT, v0_only,
                                             static_cast<MissingDataBehavior>(7)),
                 "Unknown MissingDataBehavior value");
    // Index 3 is the first one past the three inputs. Here even FAIL does not turn the caller's
    // mistake into a false result.
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 3, 0x01, SigVersion::TAPROOT, m_data,
                                             MissingDataBehavior::FAIL),
                 "in_pos < tx_to.vin.size\\(\\)");
    // The taproot hash is defined only for the two taproot versions; any other one ends in an
    // assertion whose text contains false.
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::BASE, m_data,
                                             MissingDataBehavior::FAIL),
                 "false");
    ScriptExecData uninitialised;
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, uninitialised, m_tx, 0, 0x01, SigVersion::TAPROOT, m_data,
                                             MissingDataBehavior::FAIL),
                 "execdata.m_annex_init");
    // The key path data has the annex flag set but no leaf hash, so the next requirement of a
    // tapscript hash is the one that trips.
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::TAPSCRIPT, m_data,
                                             MissingDataBehavior::FAIL),
                 "execdata.m_tapleaf_hash_init");
    // Setting one flag at a time leads to the next assertion. This line runs in the test process
    // itself, so the setting still holds for the child process started below.
    e.m_tapleaf_hash_init = true;
    EXPECT_DEATH(ComputeTaprootSignatureHash(hash, e, m_tx, 0, 0x01, SigVersion::TAPSCRIPT, m_data,
                                             MissingDataBehavior::FAIL),
                 "execdata.m_codeseparator_pos_init");
}

} // namespace
