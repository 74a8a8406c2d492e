#include <consensus/pubkey/pubkey_tweak.h>

#include <util/base/check.h>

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
