// DER signatures with their hash-type byte. The encoding rules agree with
// the strict DER test and the low-S test for any bytes; the lax reader and
// the verifier never fault on them. A signature made from the input's
// secret is strict, low-S and low-R, verifies, and stops verifying when one
// byte of it changes.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/key.h>
#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script_error.h>

#include <algorithm>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    return 0;
}

namespace {

uint256 HashFrom(std::span<const uint8_t> bytes)
{
    uint256 h;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), h.begin());
    return h;
}

void CheckEncodingRules(const std::vector<unsigned char>& sig)
{
    const bool strict = !sig.empty() && IsStrictDerSignature(sig);
    ScriptError_t error;
    FUZZ_CHECK(ValidateSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG, &error) == (sig.empty() || strict));
    FUZZ_CHECK(ValidateSignatureEncoding(sig, SCRIPT_VERIFY_NONE, &error));
    const bool low_s = strict && CPubKey::IsLowS(std::span{sig}.first(sig.size() - 1));
    const int base_type = sig.empty() ? 0 : (sig.back() & ~SIGHASH_ANYONECANPAY);
    const bool defined = base_type >= SIGHASH_ALL && base_type <= SIGHASH_SINGLE;
    const script_verify_flags all = SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC;
    const bool ok = ValidateSignatureEncoding(sig, all, &error);
    FUZZ_CHECK(ok == (sig.empty() || (low_s && defined)));
    FUZZ_CHECK(ok == (error == SERR_NONE));
    if (strict) FUZZ_CHECK(sig.size() >= 9 && sig.size() <= 73);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> sig(data, data + size);
    CheckEncodingRules(sig);
    (void)CPubKey::IsLowS(sig);

    // Lax verification of the raw bytes against a fixed valid key.
    static const CKey fixed = [] {
        CKey k;
        const std::vector<unsigned char> secret(32, 0x42);
        k.Set(secret, true);
        return k;
    }();
    static const CPubKey fixed_pub = fixed.DerivePubKey();
    (void)fixed_pub.VerifyEcdsa(uint256{}, sig);

    if (size < 64) return 0;
    CKey key;
    key.Set(std::span{data, 32}, (data[63] & 1) != 0);
    if (!key.IsValid()) return 0;
    const uint256 hash = HashFrom({data + 32, 32});
    std::vector<unsigned char> made;
    FUZZ_CHECK(key.SignEcdsa(hash, made));
    FUZZ_CHECK(made.size() <= 70); // low R: r fits 32 bytes without a sign byte
    const CPubKey pub = key.DerivePubKey();
    FUZZ_CHECK(pub.VerifyEcdsa(hash, made));
    FUZZ_CHECK(CPubKey::IsLowS(made));
    std::vector<unsigned char> with_type = made;
    with_type.push_back(SIGHASH_ALL);
    FUZZ_CHECK(IsStrictDerSignature(with_type));
    CheckEncodingRules(with_type);

    std::vector<unsigned char> changed = made;
    changed.back() ^= static_cast<unsigned char>(1 + (size > 64 ? data[64] % 255 : 0));
    FUZZ_CHECK(!pub.VerifyEcdsa(hash, changed));
    return 0;
}
