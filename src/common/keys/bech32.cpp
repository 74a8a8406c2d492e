/*
 * Turns a prefix and 5-bit values into checksummed text and back, and points at probable typing
 * errors in text that fails. Encoding, decoding and locating share one 30-bit checksum state,
 * advanced through lookup tables built at compile time. Decoding checks the characters first,
 * splits at the last separator, maps the data to values and compares the residue with the
 * constants of the two variants. The locator takes the same path, then evaluates the leftover
 * residue at three roots in GF(1024) and solves for one or two positions. The functions keep no
 * mutable state between calls.
 */
#include <common/keys/bech32.h>

#include <util/base/check.h>

#include <algorithm>
#include <array>

namespace bech32 {
namespace {

// The index of a character is its 5-bit value, so 'q' is 0 and 'l' is 31. The separator '1' is not
// among them, which is what makes a search for the last '1' find the split.
constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr size_t CHECKSUM_SIZE = 6;
constexpr char SEPARATOR = '1';

// Character value for bytes 0..127 (either case), -1 elsewhere.
constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> rev{};
    for (auto& v : rev) v = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        rev[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        // Both cases map to the same value; rejecting mixed case is left to Bech32CheckCharacters.
        // Digits have no second form.
        if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return rev;
}
constexpr std::array<int8_t, 128> CHARSET_REV = MakeCharsetRev();

// The generator terms to add for each value of the five bits shifted out
// of the checksum state: one table load per symbol instead of five
// conditional additions in a chain.
constexpr std::array<uint32_t, 32> MakeGeneratorTable()
{
    constexpr uint32_t GENERATOR[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::array<uint32_t, 32> table{};
    for (uint32_t top = 0; top < 32; ++top) {
        for (int bit = 0; bit < 5; ++bit) {
            if (top & (1U << bit)) table[top] ^= GENERATOR[bit];
        }
    }
    return table;
}
constexpr std::array<uint32_t, 32> GENERATOR_TABLE = MakeGeneratorTable();

constexpr uint32_t PolyModStep(uint32_t c, uint8_t value)
{
    // The state must stay below 2^30, so that c >> 25 is a table index below 32. Masking to 25
    // bits before the shift keeps the result within 30 bits again.
    return ((c & 0x1ffffff) << 5) ^ value ^ GENERATOR_TABLE[c >> 25];
}

// Two steps at once. The step is linear, so two of them split into the part
// of the top ten bits of the state (looked up) and a plain shift of the rest
// with both values: one lookup per pair halves the chain of dependent
// lookups that bounds the speed (an address is some fifty steps).
constexpr std::array<uint32_t, 1024> MakePairTable()
{
    std::array<uint32_t, 1024> table{};
    for (uint32_t top = 0; top < 1024; ++top)
        table[top] = PolyModStep(PolyModStep(top << 20, 0), 0);
    return table;
}
constexpr std::array<uint32_t, 1024> PAIR_TABLE = MakePairTable();

constexpr uint32_t PolyModPairStep(uint32_t c, uint8_t first, uint8_t second)
{
    // first sits five bits higher because the second step would have shifted it once more. The
    // state's top ten bits select the entry, so c must be below 2^30 here too.
    return ((c & 0xfffff) << 10) ^ (uint32_t{first} << 5) ^ second ^ PAIR_TABLE[c >> 20];
}
// These compare the pair step with two single steps, including a state with all 30 bits set, so a
// wrong table or shift stops the build.
static_assert(PolyModPairStep(1, 0, 0) == PolyModStep(PolyModStep(1, 0), 0));
static_assert(PolyModPairStep(0x3fffffff, 31, 7) == PolyModStep(PolyModStep(0x3fffffff, 31), 7));
static_assert(PolyModPairStep(0x2bc830a3, 5, 30) == PolyModStep(PolyModStep(0x2bc830a3, 5), 30));

//! The state after `count` values at `values`, two steps at a time.
uint32_t PolyModValues(uint32_t c, const uint8_t* values, size_t count)
{
    size_t i = 0;
    for (; i + 2 <= count; i += 2)
        c = PolyModPairStep(c, values[i], values[i + 1]);
    // An odd count leaves one value for a single step; a count of zero returns c as it came.
    if (i < count) c = PolyModStep(c, values[i]);
    return c;
}

constexpr uint32_t EncodingConstant(Encoding encoding)
{
    // INVALID has no constant, so callers must pick a real variant first.
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

// The error locator's fields. GF(32): 5-bit polynomials modulo v^5 + v^3 + 1.
// GF(1024): a*z + b over GF(32), stored as (a << 5) | b, with z^2 = 9z + 23.
constexpr unsigned Gf32Mul(unsigned a, unsigned b)
{
    unsigned r = 0;
    // Product without carries: addition in this field is XOR. Two factors of degree 4 give at most
    // degree 8, hence the reduction below starts at bit 8.
    for (int i = 0; i < 5; ++i) {
        if ((b >> i) & 1) r ^= a << i;
    }
    for (int i = 8; i >= 5; --i) {
        // 0x29 is v^5 + v^3 + 1 in bits. For 16 * 2 the product is 32; bit 5 is set, and 32 ^ 0x29
        // leaves 9.
        if ((r >> i) & 1) r ^= 0x29u << (i - 5);
    }
    return r;
}

constexpr unsigned Gf1024Mul(unsigned x, unsigned y)
{
    const unsigned a = x >> 5, b = x & 31, c = y >> 5, d = y & 31;
    const unsigned ac = Gf32Mul(a, c);
    // Multiplying out (az + b)(cz + d) gives ac*z^2 + (ad + bc)z + bd, and z^2 is replaced by 9z +
    // 23. So 32 * 32, which is z * z, gives (9 << 5) | 23 = 311, the value checked for
    // GF1024_EXP[2].
    const unsigned hi = Gf32Mul(9, ac) ^ Gf32Mul(a, d) ^ Gf32Mul(b, c);
    const unsigned lo = Gf32Mul(23, ac) ^ Gf32Mul(b, d);
    return (hi << 5) | lo;
}

constexpr std::array<int16_t, 1023> MakeExp()
{
    std::array<int16_t, 1023> exp{};
    unsigned v = 1;
    for (size_t i = 0; i < exp.size(); ++i) {
        exp[i] = static_cast<int16_t>(v);
        // 32 is z itself, so entry i is z^i. The powers repeat after 1023 steps, which is why
        // exponents are reduced modulo 1023 everywhere below.
        v = Gf1024Mul(v, 32);
    }
    return exp;
}
constexpr std::array<int16_t, 1023> GF1024_EXP = MakeExp();

constexpr std::array<int16_t, 1024> MakeLog()
{
    std::array<int16_t, 1024> log{};
    // Zero is no power of z. The -1 marks it, and the locator must test for it before doing
    // arithmetic on logarithms.
    log[0] = -1;
    for (size_t i = 0; i < GF1024_EXP.size(); ++i) log[static_cast<size_t>(GF1024_EXP[i])] = static_cast<int16_t>(i);
    return log;
}
constexpr std::array<int16_t, 1024> GF1024_LOG = MakeLog();

// Entry i stands for bit 5 + i of a residue: the value 2^(i mod 5) at the
// coefficient of x^k, k = 1 + i / 5, evaluated at the generator's roots
// z^997, z^998 and z^999.
constexpr std::array<uint32_t, 25> MakeSyndromeConsts()
{
    std::array<uint32_t, 25> table{};
    for (unsigned i = 0; i < 25; ++i) {
        const unsigned e = 1u << (i % 5);
        const unsigned k = 1 + i / 5;
        uint32_t entry = 0;
        for (unsigned j = 0; j < 3; ++j) {
            const unsigned root_pow = GF1024_EXP[((997 + j) * k) % 1023];
            // The three evaluations are packed ten bits apart, with the one at z^997 lowest, so a
            // single XOR adds a residue bit's share to all three.
            entry |= static_cast<uint32_t>(Gf1024Mul(e, root_pow)) << (10 * j);
        }
        table[i] = entry;
    }
    return table;
}
constexpr std::array<uint32_t, 25> SYNDROME_CONSTS = MakeSyndromeConsts();

static_assert(GF1024_EXP[1] == 32 && GF1024_EXP[2] == 311 && GF1024_EXP[3] == 139 && GF1024_EXP[4] == 206 &&
              GF1024_EXP[5] == 553 && GF1024_EXP[6] == 934 && GF1024_EXP[7] == 180);
static_assert(GF1024_LOG[1] == 0 && GF1024_LOG[2] == 99 && GF1024_LOG[3] == 363 && GF1024_LOG[4] == 198 &&
              GF1024_LOG[5] == 726 && GF1024_LOG[6] == 462 && GF1024_LOG[7] == 132);
static_assert(SYNDROME_CONSTS[0] == 0x3d0195bd && SYNDROME_CONSTS[1] == 0x2a932b53 &&
              SYNDROME_CONSTS[2] == 0x072653af && SYNDROME_CONSTS[3] == 0x0cdc067e && SYNDROME_CONSTS[4] == 0x19ac89f5);

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerPrefix(const std::string& str, size_t end)
{
    std::string hrp;
    hrp.reserve(end);
    for (size_t i = 0; i < end; ++i) hrp += LowerAscii(str[i]);
    return hrp;
}

// Residue, before the encoding constant, of a prefix and data with checksum.
uint32_t Residue(const std::string& hrp, const std::vector<uint8_t>& values)
{
    return Bech32PolyMod(Bech32PolynomialInput(hrp, values));
}

int16_t Exp(size_t i) { return GF1024_EXP.at(i); }
int16_t Log(size_t i) { return GF1024_LOG.at(i); }

// Positions (counted from the end of the string, 0 the last character) of
// one or two substitutions that explain residue r, or nothing. length is
// the number of data characters, checksum included.
std::vector<int> LocateFromResidue(uint32_t r, size_t length)
{
    // The constant coefficient has the same value at every root; the factor has bits 0, 10 and 20
    // set and copies the five bits into each of the three fields.
    uint32_t s = (r & 31) * 0x100401;
    for (size_t i = 0; i < 25; ++i) {
        if ((r >> (5 + i)) & 1) s ^= SYNDROME_CONSTS.at(i);
    }
    const unsigned s0 = s & 1023, s1 = (s >> 10) & 1023, s2 = s >> 20;
    const int l0 = Log(s0), l1 = Log(s1), l2 = Log(s2);

    // One error of value e at position p gives s0 = e*z^(997p), s1 = e*z^(998p) and s2 =
    // e*z^(999p), so s1 squared equals s0 * s2. In logarithms that is the test here; adding 2046
    // keeps the left operand of % from going negative.
    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const size_t p = static_cast<size_t>((l1 - l0 + 1023) % 1023);
        // s1 / s0 is z^p. The logarithm of e is l0 - 997p, which is l0 + 26p modulo 1023. A real
        // error is a nonzero element of GF(32), and those are the powers whose exponent is a
        // multiple of 1023 / 31 = 33.
        if (p < length && (l0 + 26 * static_cast<int>(p)) % 33 == 0) return {static_cast<int>(p)};
        return {};
    }
    // For two errors, p1 is tried at each position and its share is eliminated: t = s2 + s1*z^p1
    // and u = s1 + s0*z^p1 both keep only the second error, and t / u is z^p2. Zero values have no
    // logarithm and are skipped.
    for (size_t p1 = 0; p1 < length; ++p1) {
        const unsigned t = s2 ^ (s1 == 0 ? 0 : static_cast<unsigned>(Exp((static_cast<size_t>(l1) + p1) % 1023)));
        if (t == 0) continue;
        const int lt = Log(t);
        const unsigned u = s1 ^ (s0 == 0 ? 0 : static_cast<unsigned>(Exp((static_cast<size_t>(l0) + p1) % 1023)));
        if (u == 0) continue;
        const int lu = Log(u);
        const size_t p2 = static_cast<size_t>((lt - lu + 1023) % 1023);
        if (p2 >= length || p2 == p1) continue;
        // The same elimination with p2, leaving the first error.
        const unsigned w = s1 ^ (s0 == 0 ? 0 : static_cast<unsigned>(Exp((static_cast<size_t>(l0) + p2) % 1023)));
        if (w == 0) continue;
        const int lw = Log(w);
        // u and w still carry the factor z^p1 + z^p2, which is divided out through its logarithm.
        // It cannot be zero, since p1 and p2 differ. Both error values must then lie in GF(32), as
        // in the single case.
        const int inv = 1023 - Log(static_cast<size_t>(Exp(p1) ^ Exp(p2)));
        if ((lu + inv + 26 * static_cast<int>(p2)) % 33 != 0) continue;
        if ((lw + inv + 26 * static_cast<int>(p1)) % 33 != 0) continue;
        // The larger distance from the end goes first, so the string indexes made from these come
        // out in increasing order.
        return {static_cast<int>(std::max(p1, p2)), static_cast<int>(std::min(p1, p2))};
    }
    return {};
}

} // namespace

uint32_t Bech32PolyMod(const std::vector<uint8_t>& values)
{
    // The state starts at 1, as in Bech32Encode; both must agree or no encoded text would decode.
    return PolyModValues(1, values.data(), values.size());
}

bool Bech32CheckCharacters(const std::string& str, std::vector<int>& positions)
{
    bool lower = false, upper = false;
    for (size_t i = 0; i < str.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (c >= 'a' && c <= 'z') {
            // Only one of the two flags can ever be set, by the first letter. For "aBc" lower is
            // set at 'a' and index 1 is reported.
            if (upper) positions.push_back(static_cast<int>(i));
            else lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) positions.push_back(static_cast<int>(i));
            else upper = true;
        } else if (c < 33 || c > 126) {
            positions.push_back(static_cast<int>(i));
        }
    }
    return positions.empty();
}

std::vector<uint8_t> Bech32PolynomialInput(const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + CHECKSUM_SIZE);
    // The high bits depend on case: 'A' >> 5 is 2 but 'a' >> 5 is 3. Hence the prefix must be in
    // lower case before it gets here. "bc" expands to 3, 3, 0, 2, 3.
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

std::string Bech32Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    for (const char c : hrp) Assert(c < 'A' || c > 'Z');
    // Filling with the separator puts the '1' after the prefix; that position is not written
    // again.
    std::string ret(hrp.size() + 1 + values.size() + CHECKSUM_SIZE, SEPARATOR);
    std::copy(hrp.begin(), hrp.end(), ret.begin());
    // The checksum runs over the polynomial input (the prefix's high bits,
    // a zero, its low bits, the values and room for the checksum), fed in
    // place rather than gathered into a vector first.
    uint32_t c = 1;
    for (const char ch : hrp)
        c = PolyModStep(c, static_cast<uint8_t>(static_cast<unsigned char>(ch) >> 5));
    c = PolyModStep(c, 0);
    for (const char ch : hrp)
        c = PolyModStep(c, static_cast<uint8_t>(static_cast<unsigned char>(ch) & 31));
    char* out = ret.data() + hrp.size() + 1;
    for (const uint8_t v : values) {
        Assert(v < 32);
        *out++ = CHARSET[v];
    }
    c = PolyModValues(c, values.data(), values.size());
    constexpr std::array<uint8_t, CHECKSUM_SIZE> room{};
    // Six zero values shift the state past the room for the checksum, so that what remains is the
    // checksum itself once the constant is added.
    c = PolyModValues(c, room.data(), room.size());
    const uint32_t mod = c ^ EncodingConstant(encoding);
    // The highest five bits come first: shifts 25, 20, down to 0.
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i)
        *out++ = CHARSET[(mod >> (5 * (5 - i))) & 31];
    return ret;
}

Bech32DecodeResult Bech32Decode(const std::string& str, size_t limit)
{
    std::vector<int> errors;
    if (!Bech32CheckCharacters(str, errors)) return {};
    // The prefix may itself contain '1', so the last one is the separator. At least six characters
    // must follow it: the shortest text that passes has one prefix character, '1' and six more, 8
    // in all.
    const size_t pos = str.rfind(SEPARATOR);
    if (pos == std::string::npos || str.size() > limit || pos == 0 || pos + CHECKSUM_SIZE + 1 > str.size()) {
        return {};
    }
    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        // The index stays below 128 because Bech32CheckCharacters has already refused bytes above
        // 126.
        const int8_t rev = CHARSET_REV[static_cast<unsigned char>(str[pos + 1 + i])];
        if (rev == -1) return {};
        values[i] = static_cast<uint8_t>(rev);
    }
    std::string hrp = LowerPrefix(str, pos);
    const uint32_t r = Residue(hrp, values);
    Encoding encoding;
    // With its checksum included, valid data leaves exactly the constant of its variant.
    if (r == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (r == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> Bech32LocateErrors(const std::string& str, size_t limit)
{
    std::vector<int> positions;
    // The index reported is that of the first character beyond the limit.
    if (str.size() > limit) return {"Bech32 string too long", {static_cast<int>(limit)}};
    if (!Bech32CheckCharacters(str, positions)) return {"Invalid character or mixed case", std::move(positions)};

    const size_t pos = str.rfind(SEPARATOR);
    if (pos == std::string::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + CHECKSUM_SIZE + 1 > str.size()) return {"Invalid separator position", {static_cast<int>(pos)}};

    const std::string hrp = LowerPrefix(str, pos);
    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t index = pos + 1 + i;
        const int8_t rev = CHARSET_REV[static_cast<unsigned char>(str[index])];
        if (rev == -1) return {"Invalid Base 32 character", {static_cast<int>(index)}};
        values[i] = static_cast<uint8_t>(rev);
    }

    const uint32_t residue = Residue(hrp, values);
    const int size = static_cast<int>(str.size());
    std::vector<int> kept;
    Encoding kept_encoding = Encoding::INVALID;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t r = residue ^ EncodingConstant(encoding);
        if (r == 0) return {"", {}};
        std::vector<int> candidates;
        // The locator counts from the end: in a text of 20 characters, p = 0 becomes index 19.
        for (const int p : LocateFromResidue(r, values.size())) candidates.push_back(size - 1 - p);
        // The variant that needs fewer corrections wins. On a tie BECH32 stays, being tried first;
        // with no candidates from either, kept_encoding remains INVALID and the general message is
        // used.
        if (kept.empty() || (!candidates.empty() && candidates.size() < kept.size())) {
            kept = std::move(candidates);
            if (!kept.empty()) kept_encoding = encoding;
        }
    }
    const char* message = kept_encoding == Encoding::BECH32M ? "Invalid Bech32m checksum"
                          : kept_encoding == Encoding::BECH32 ? "Invalid Bech32 checksum"
                                                               : "Invalid checksum";
    return {message, std::move(kept)};
}

} // namespace bech32
