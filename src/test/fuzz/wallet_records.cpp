// Wallet record decoders over outside bytes: a descriptor cache record is
// either refused or decodes to a 74-byte body that encodes back to the
// same bytes; key metadata and master keys that decode write out a form
// that decodes to the same record.
#include <test/fuzz/util/fuzz.h>

#include <wallet/walletdb/walletdb.h>

#include <cstring>

using namespace wallet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input{data, size};
    const bool last_hardened = input.Bool();
    const auto key_bytes = input.Bytes(input.Range<size_t>(0, 48));
    const auto value_bytes = input.RestBytes();
    {
        DataStream key{std::span<const uint8_t>{key_bytes}};
        DataStream value{std::span<const uint8_t>{value_bytes}};
        const auto record = DecodeDescriptorCacheRecord(key, value, last_hardened);
        if (record) {
            FUZZ_CHECK(key_bytes.size() >= 36);
            FUZZ_CHECK(value_bytes.size() >= 75 && value_bytes[0] == 74);
            FUZZ_CHECK(!last_hardened || !record->der_index);
            // A compressed key re-encodes to the stored body.
            if (record->xpub.pubkey.size() == CPubKey::COMPRESSED_SIZE) {
                unsigned char body[VIP32_EXTKEY_SIZE];
                record->xpub.EncodeBody(body);
                FUZZ_CHECK(std::memcmp(body, value_bytes.data() + 1, 74) == 0);
            }
        } else {
            FUZZ_CHECK(key_bytes.size() < 36 || value_bytes.empty() || value_bytes[0] != 74 ||
                       value_bytes.size() < 75);
        }
    }
    for (int kind = 0; kind < 2; ++kind) {
        // What decodes writes out in a form that decodes to the same record.
        DataStream value{std::span<const uint8_t>{value_bytes}};
        DataStream out, again;
        try {
            if (kind == 0) {
                CKeyMetadata meta, meta2;
                value >> meta;
                out << meta;
                DataStream copy{std::span<const std::byte>{out.data(), out.size()}};
                copy >> meta2;
                FUZZ_CHECK(copy.empty());
                again << meta2;
            } else {
                CMasterKey mkey, mkey2;
                value >> mkey;
                out << mkey;
                DataStream copy{std::span<const std::byte>{out.data(), out.size()}};
                copy >> mkey2;
                FUZZ_CHECK(copy.empty());
                again << mkey2;
            }
        } catch (const std::ios_base::failure&) {
            continue;
        }
        FUZZ_CHECK(out.size() == again.size());
        FUZZ_CHECK(std::memcmp(out.data(), again.data(), out.size()) == 0);
    }
    return 0;
}
