#include <consensus/pubkey/pubkey_tweak.h>

#include <util/base/check.h>

#include <array>
#include <cstring>

namespace {

/** The library's tweak-add multiplies through its variable-point path (a full
 *  run of doublings); tweak·G through the generator tables and one point
 *  addition costs about a fifth less. The static context cannot multiply
 *  the generator, so one context is made for it; every call takes it const,
 *  which the library allows from many threads at once. */
const secp256k1_context* GeneratorContext()
{
    static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return Assert(ctx);
}

bool IsZero(const unsigned char* bytes32)
{
    unsigned char any = 0;
    for (int i = 0; i < 32; ++i)
        any |= bytes32[i];
    return any == 0;
}

/** A wallet derives a key and at once takes it as the internal key of a
 *  taproot output: checking that x-only key and tweaking it would each
 *  parse it again, a square root apiece. Header 0 marks the empty memo. */
struct DerivedPoint
{
    std::array<unsigned char, 33> bytes{};
    secp256k1_pubkey point;
};

thread_local DerivedPoint t_derived;

} // namespace

bool AddTweakTimesGenerator(secp256k1_pubkey& point, const unsigned char* tweak32)
{
    // The library refuses a zero scalar as a secret key, while a zero tweak
    // is valid and adds nothing.
    if (IsZero(tweak32)) return true;
    secp256k1_pubkey tweak_point;
    if (!secp256k1_ec_pubkey_create(GeneratorContext(), &tweak_point, tweak32)) return false;
    const secp256k1_pubkey* const terms[2] = {&point, &tweak_point};
    secp256k1_pubkey sum;
    if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, terms, 2)) return false;
    point = sum;
    return true;
}

void RememberDerivedPoint(const unsigned char* compressed33, const secp256k1_pubkey& point)
{
    std::memcpy(t_derived.bytes.data(), compressed33, t_derived.bytes.size());
    t_derived.point = point;
}

bool RecallEvenPoint(const unsigned char* x32, secp256k1_pubkey& out)
{
    if (t_derived.bytes[0] == 0 || std::memcmp(t_derived.bytes.data() + 1, x32, 32) != 0) return false;
    out = t_derived.point;
    // Header 3: odd y; its negation has the same x and even y.
    if (t_derived.bytes[0] == 0x03) Assert(secp256k1_ec_pubkey_negate(secp256k1_context_static, &out));
    return true;
}
