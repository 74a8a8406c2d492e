#include <crypto/hash/muhash.h>

#include <crypto/cipher/chacha20.h>
#include <crypto/bytes/common.h>
#include <crypto/hash/sha256.h>

#include <cassert>
#include <cstring>

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr uint64_t MAX_PRIME_DIFF = Uint3072::MAX_PRIME_DIFF;

/** (c0, c1, c2) += a * b, a 192-bit accumulator. */
inline void MulAdd3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b)
{
    const u128 t = u128{a} * b + c0;
    c0 = uint64_t(t);
    const u128 u = (t >> 64) + c1;
    c1 = uint64_t(u);
    c2 += uint64_t(u >> 64);
}

/** (c0, c1, c2) += (d0, d1, d2) * n. */
inline void MulAdd3By(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t d0, uint64_t d1, uint64_t d2,
                      uint64_t n)
{
    u128 t = u128{d0} * n + c0;
    c0 = uint64_t(t);
    t = u128{d1} * n + c1 + (t >> 64);
    c1 = uint64_t(t);
    c2 += d2 * n + uint64_t(t >> 64);
}

// --- Modular inverse: safegcd (Bernstein-Yang) in batches of 62 division
// steps, on signed numbers of 50 limbs of 62 bits. Variable time. ---

constexpr int SLIMBS = 50;
constexpr uint64_t M62 = (uint64_t{1} << 62) - 1;
/** p^-1 mod 2^62. */
constexpr uint64_t MODULUS_INV62 = 0x70a1421da087d93;

struct Signed62 {
    int64_t v[SLIMBS];
};

/** p in signed-62 form: 2^3072 = 2^34 * 2^(62 * 49). */
constexpr Signed62 MakeModulus()
{
    Signed62 m{};
    m.v[0] = -int64_t(MAX_PRIME_DIFF);
    m.v[SLIMBS - 1] = int64_t{1} << 34;
    return m;
}
constexpr Signed62 MODULUS = MakeModulus();

/** NEG_INV[i] = -(2i + 1)^-1 mod 256. */
struct NegInvTable {
    uint8_t t[128];
};
constexpr NegInvTable MakeNegInv()
{
    NegInvTable tab{};
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned a = 2 * i + 1;
        unsigned x = a; // a * a = 1 mod 8; each Newton step doubles the valid bits
        for (int k = 0; k < 3; ++k) x = (x * (2 - a * x)) & 0xff;
        tab.t[i] = uint8_t((256 - x) & 0xff);
    }
    return tab;
}
constexpr NegInvTable NEG_INV = MakeNegInv();

/** 2^62 * (f', g') = (u f + v g, q f + r g). */
struct Trans2x2 {
    int64_t u, v, q, r;
};

/** 62 division steps on the low words of f and g; returns the new eta. The
 *  matrix entries are kept as 64-bit words (exact: |entry| <= 2^62). */
int64_t DivSteps62Var(int64_t eta, uint64_t f, uint64_t g, Trans2x2& t)
{
    uint64_t u = 1, v = 0, q = 0, r = 1;
    int i = 62;
    for (;;) {
        // Remove the trailing zeros of g, at most i of them.
        const int zeros = __builtin_ctzll(g | (~uint64_t{0} << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        // g is odd now. With eta < 0, swap the roles of f and g.
        if (eta < 0) {
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = -tmp;
            tmp = u;
            u = q;
            q = -tmp;
            tmp = v;
            v = r;
            r = -tmp;
        }
        // Cancel up to min(eta + 1, i, 8) low bits of g with a multiple of f.
        const int limit = (eta + 1) > i ? i : int(eta + 1);
        const uint64_t m = (~uint64_t{0} >> (64 - limit)) & 0xff;
        const uint64_t w = (g * NEG_INV.t[(f >> 1) & 127]) & m;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t.u = int64_t(u);
    t.v = int64_t(v);
    t.q = int64_t(q);
    t.r = int64_t(r);
    return eta;
}

/** (d, e) = (t * (d, e) + multiples of p) / 2^62, exactly, keeping both in
 *  the range (-2p, p). */
void UpdateDE62(Signed62& d, Signed62& e, const Trans2x2& t)
{
    const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    const int64_t sd = d.v[SLIMBS - 1] >> 63; // all ones when d < 0
    const int64_t se = e.v[SLIMBS - 1] >> 63;
    int64_t md = (u & sd) + (v & se);
    int64_t me = (q & sd) + (r & se);
    i128 cd = i128{u} * d.v[0] + i128{v} * e.v[0];
    i128 ce = i128{q} * d.v[0] + i128{r} * e.v[0];
    // Choose md, me so that the low 62 bits of the sums cancel.
    md -= int64_t((MODULUS_INV62 * uint64_t(cd) + uint64_t(md)) & M62);
    me -= int64_t((MODULUS_INV62 * uint64_t(ce) + uint64_t(me)) & M62);
    cd += i128{MODULUS.v[0]} * md;
    ce += i128{MODULUS.v[0]} * me;
    assert((uint64_t(cd) & M62) == 0);
    assert((uint64_t(ce) & M62) == 0);
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < SLIMBS; ++i) {
        cd += i128{u} * d.v[i] + i128{v} * e.v[i];
        ce += i128{q} * d.v[i] + i128{r} * e.v[i];
        if (MODULUS.v[i] != 0) { // the modulus is public and sparse
            cd += i128{MODULUS.v[i]} * md;
            ce += i128{MODULUS.v[i]} * me;
        }
        d.v[i - 1] = int64_t(uint64_t(cd) & M62);
        e.v[i - 1] = int64_t(uint64_t(ce) & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[SLIMBS - 1] = int64_t(cd);
    e.v[SLIMBS - 1] = int64_t(ce);
}

/** (f, g) = t * (f, g) / 2^62 over the low len limbs (exact). */
void UpdateFG62Var(int len, Signed62& f, Signed62& g, const Trans2x2& t)
{
    const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    i128 cf = i128{u} * f.v[0] + i128{v} * g.v[0];
    i128 cg = i128{q} * f.v[0] + i128{r} * g.v[0];
    assert((uint64_t(cf) & M62) == 0);
    assert((uint64_t(cg) & M62) == 0);
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += i128{u} * f.v[i] + i128{v} * g.v[i];
        cg += i128{q} * f.v[i] + i128{r} * g.v[i];
        f.v[i - 1] = int64_t(uint64_t(cf) & M62);
        g.v[i - 1] = int64_t(uint64_t(cg) & M62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[len - 1] = int64_t(cf);
    g.v[len - 1] = int64_t(cg);
}

/** Carries every limb into 0 .. 2^62 - 1; the top limb keeps the sign. */
void Propagate(Signed62& x)
{
    for (int i = 0; i < SLIMBS - 1; ++i) {
        x.v[i + 1] += x.v[i] >> 62;
        x.v[i] = int64_t(uint64_t(x.v[i]) & M62);
    }
}

/** x += p when add is all ones. */
void CondAddModulus(Signed62& x, int64_t add)
{
    x.v[0] += MODULUS.v[0] & add;
    x.v[SLIMBS - 1] += MODULUS.v[SLIMBS - 1] & add;
}

/** Brings d from (-2p, p) into [0, p), negated when f (= +-1) is negative. */
void Normalize62(Signed62& d, int64_t f_sign)
{
    CondAddModulus(d, d.v[SLIMBS - 1] >> 63);
    const int64_t neg = f_sign >> 63;
    for (int i = 0; i < SLIMBS; ++i) d.v[i] = (d.v[i] ^ neg) - neg;
    Propagate(d);
    CondAddModulus(d, d.v[SLIMBS - 1] >> 63);
    Propagate(d);
}

Signed62 ToSigned62(const Uint3072& x)
{
    Signed62 out{};
    for (int i = 0; i < SLIMBS; ++i) {
        const int bit = 62 * i;
        const int limb = bit / 64, shift = bit % 64;
        uint64_t val = x.limbs[limb] >> shift;
        if (shift > 2 && limb + 1 < Uint3072::LIMBS) val |= x.limbs[limb + 1] << (64 - shift);
        out.v[i] = int64_t(val & M62);
    }
    return out;
}

Uint3072 FromSigned62(const Signed62& x)
{
    Uint3072 out;
    for (int i = 0; i < Uint3072::LIMBS; ++i) out.limbs[i] = 0;
    for (int i = 0; i < SLIMBS; ++i) {
        const uint64_t val = uint64_t(x.v[i]);
        const int bit = 62 * i;
        const int limb = bit / 64, shift = bit % 64;
        out.limbs[limb] |= val << shift;
        if (shift > 2 && limb + 1 < Uint3072::LIMBS) out.limbs[limb + 1] |= val >> (64 - shift);
    }
    return out;
}

} // namespace

void Uint3072::SetToOne()
{
    limbs[0] = 1;
    for (int i = 1; i < LIMBS; ++i) limbs[i] = 0;
}

void Uint3072::FromBytes(std::span<const unsigned char, BYTE_SIZE> data)
{
    for (int i = 0; i < LIMBS; ++i) limbs[i] = ReadLE64(data.data() + 8 * i);
}

void Uint3072::WriteBytes(std::span<unsigned char, BYTE_SIZE> out) const
{
    for (int i = 0; i < LIMBS; ++i) WriteLE64(out.data() + 8 * i, limbs[i]);
}

bool Uint3072::ExceedsModulus() const
{
    if (limbs[0] < ~uint64_t{0} - (MAX_PRIME_DIFF - 1)) return false;
    for (int i = 1; i < LIMBS; ++i) {
        if (limbs[i] != ~uint64_t{0}) return false;
    }
    return true;
}

void Uint3072::SubtractModulus()
{
    u128 c = MAX_PRIME_DIFF;
    for (int i = 0; i < LIMBS; ++i) {
        c += limbs[i];
        limbs[i] = uint64_t(c);
        c >>= 64;
    }
}

void Uint3072::Multiply(const Uint3072& a)
{
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    uint64_t tmp[LIMBS];

    // Product scanning. Limb 48 + j of the full product is folded into limb j
    // at once, using 2^3072 = MAX_PRIME_DIFF (mod p).
    for (int j = 0; j < LIMBS - 1; ++j) {
        uint64_t d0 = 0, d1 = 0, d2 = 0;
        for (int i = j + 1; i < LIMBS; ++i) MulAdd3(d0, d1, d2, limbs[i], a.limbs[LIMBS + j - i]);
        MulAdd3By(c0, c1, c2, d0, d1, d2, MAX_PRIME_DIFF);
        for (int i = 0; i <= j; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[j - i]);
        tmp[j] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    for (int i = 0; i < LIMBS; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[LIMBS - 1 - i]);
    tmp[LIMBS - 1] = c0;
    c0 = c1;
    c1 = c2;

    // Second fold: (c0, c1) counts how many times 2^3072 the folded product
    // exceeds the temporary limbs; each is worth MAX_PRIME_DIFF.
    const u128 t = u128{c0} * MAX_PRIME_DIFF;
    uint64_t w0 = uint64_t(t);
    uint64_t w1 = uint64_t(t >> 64) + c1 * MAX_PRIME_DIFF;
    for (int j = 0; j < LIMBS; ++j) {
        u128 sum = u128{w0} + tmp[j];
        limbs[j] = uint64_t(sum);
        sum = (sum >> 64) + w1;
        w0 = uint64_t(sum);
        w1 = uint64_t(sum >> 64);
    }
    c0 = w0;
    c1 = w1;
    assert(c1 == 0);
    assert(c0 == 0 || c0 == 1);

    if (ExceedsModulus()) SubtractModulus();
    // A carry out of the top limb stands for 2^3072 = MAX_PRIME_DIFF (mod p).
    if (c0) SubtractModulus();
}

Uint3072 Uint3072::Inverse() const
{
    Signed62 d{}, e{}, f = MODULUS, g = ToSigned62(*this);
    e.v[0] = 1;
    int64_t eta = -1;
    int len = SLIMBS;
    for (;;) {
        Trans2x2 t;
        eta = DivSteps62Var(eta, uint64_t(f.v[0]), uint64_t(g.v[0]), t);
        UpdateDE62(d, e, t);
        UpdateFG62Var(len, f, g, t);
        if (g.v[0] == 0) {
            int64_t any = 0;
            for (int j = 1; j < len; ++j) any |= g.v[j];
            if (any == 0) break;
        }
        // Shrink when the top limbs of both f and g are only sign.
        const int64_t fn = f.v[len - 1], gn = g.v[len - 1];
        if (len >= 2 && (fn == 0 || fn == -1) && (gn == 0 || gn == -1)) {
            f.v[len - 2] = int64_t(uint64_t(f.v[len - 2]) | (uint64_t(fn) << 62));
            g.v[len - 2] = int64_t(uint64_t(g.v[len - 2]) | (uint64_t(gn) << 62));
            --len;
        }
    }
    // f = +-1 now, and d * x = f (mod p).
    Normalize62(d, f.v[len - 1]);
    return FromSigned62(d);
}

void Uint3072::DivideBy(const Uint3072& a)
{
    if (ExceedsModulus()) SubtractModulus();
    Uint3072 inv;
    if (a.ExceedsModulus()) {
        Uint3072 reduced = a;
        reduced.SubtractModulus();
        inv = reduced.Inverse();
    } else {
        inv = a.Inverse();
    }
    Multiply(inv);
    if (ExceedsModulus()) SubtractModulus();
}

MuHash3072::MuHash3072(std::span<const std::byte> element) noexcept : numerator(ElementToNumber(element)) {}

Uint3072 MuHash3072::ElementToNumber(std::span<const std::byte> element) noexcept
{
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(element.data()), element.size()).Digest(digest);
    unsigned char keystream[Uint3072::BYTE_SIZE];
    ChaCha20Block(std::as_bytes(std::span(digest))).Keystream(std::as_writable_bytes(std::span(keystream)));
    Uint3072 number;
    number.FromBytes(keystream);
    return number;
}

MuHash3072& MuHash3072::AddElement(std::span<const std::byte> element) noexcept
{
    numerator.Multiply(ElementToNumber(element));
    return *this;
}

MuHash3072& MuHash3072::RemoveElement(std::span<const std::byte> element) noexcept
{
    denominator.Multiply(ElementToNumber(element));
    return *this;
}

MuHash3072& MuHash3072::CombineWith(const MuHash3072& other) noexcept
{
    numerator.Multiply(other.numerator);
    denominator.Multiply(other.denominator);
    return *this;
}

MuHash3072& MuHash3072::DivideBy(const MuHash3072& other) noexcept
{
    // Read other's numbers before changing ours: other may be *this.
    const Uint3072 other_numerator = other.numerator;
    numerator.Multiply(other.denominator);
    denominator.Multiply(other_numerator);
    return *this;
}

void MuHash3072::Digest(unsigned char out[DIGEST_SIZE]) noexcept
{
    numerator.DivideBy(denominator);
    denominator.SetToOne();
    unsigned char data[Uint3072::BYTE_SIZE];
    numerator.WriteBytes(data);
    Sha256Hasher().Append(data, sizeof(data)).Digest(out);
}
