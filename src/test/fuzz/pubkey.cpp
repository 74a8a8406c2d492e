// Public keys from untrusted bytes: the header decides validity and length,
// the byte form reads back to the same key, a curve point expands to an
// equivalent uncompressed point, x-only keys agree with their even
// compressed form, and tweaks, child keys and recovery give curve points.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/serialize/streams.h>

#include <algorithm>
#include <vector>

namespace {

uint256 HashFrom(std::span<const uint8_t> bytes)
{
    uint256 h;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), h.begin());
    return h;
}

void CheckKey(const CPubKey& key, std::span<const uint8_t> bytes)
{
    FUZZ_CHECK(key.IsValid() == (!bytes.empty() && CPubKey::LengthOfHeader(bytes[0]) == bytes.size()));
    if (!key.IsValid()) return;
    FUZZ_CHECK(std::ranges::equal(std::span{key.begin(), key.end()}, bytes));

    DataStream s;
    s << key;
    CPubKey back;
    s >> back;
    FUZZ_CHECK(back == key);
    (void)key.ComputeKeyID();

    if (!key.IsValidPoint()) return;
    CPubKey expanded = key;
    FUZZ_CHECK(expanded.Expand());
    FUZZ_CHECK(expanded.size() == CPubKey::SIZE && expanded[0] == 4 && expanded.IsValidPoint());
    // Same x coordinate.
    FUZZ_CHECK(std::equal(key.begin() + 1, key.begin() + 33, expanded.begin() + 1));
    if (key.IsCompressed()) {
        FUZZ_CHECK((expanded[64] & 1) == (key[0] & 1));
        const XOnlyPubKey xonly{std::span{key.begin() + 1, 32}};
        FUZZ_CHECK(xonly.IsFullyValid());
        const CPubKey even = xonly.ToEvenCompressedKey();
        FUZZ_CHECK(even.IsValidPoint() && std::equal(even.begin() + 1, even.end(), key.begin() + 1));
        ChainCode cc_child;
        CPubKey child;
        const ChainCode cc = HashFrom(bytes.subspan(1));
        if (key.DeriveChild(child, cc_child, bytes[1] & 0x7f, cc)) FUZZ_CHECK(child.IsValidPoint());
    } else {
        FUZZ_CHECK(std::ranges::equal(std::span{expanded.begin() + 1, expanded.end()}, bytes.subspan(1)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    CheckKey(CPubKey{bytes}, bytes);

    // The byte form with its length in front: no length beyond 65 is kept.
    auto read = fuzz::ReadPrefix<CPubKey>(bytes, [](SpanReader& r, CPubKey& k) { r >> k; });
    if (read && read->first.IsValid()) FUZZ_CHECK(read->second == 1 + read->first.size());

    if (size >= 32) {
        const XOnlyPubKey xonly{bytes.first(32)};
        const bool valid = xonly.IsFullyValid();
        std::vector<unsigned char> compressed{0x02};
        compressed.insert(compressed.end(), data, data + 32);
        FUZZ_CHECK(valid == CPubKey{compressed}.IsValidPoint());
        const uint256 root = HashFrom(bytes.subspan(32));
        if (const auto tweaked = xonly.TweakForTaproot(size > 64 ? &root : nullptr)) {
            FUZZ_CHECK(valid);
            FUZZ_CHECK(tweaked->first.MatchesTapTweak(xonly, size > 64 ? &root : nullptr, tweaked->second));
        }
        if (size >= 96) (void)xonly.VerifySchnorrSig(root, bytes.subspan(32, 64));
    }
    if (size >= 65) {
        CPubKey recovered;
        if (recovered.RecoverFromCompact(HashFrom(bytes.subspan(65)), bytes.first(65))) {
            FUZZ_CHECK(recovered.IsValidPoint());
        }
    }
    return 0;
}
