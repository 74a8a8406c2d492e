/*
 * Converts secrets, extended keys and destinations to checksummed text and back, using the
 * prefixes of one network. Parsing decodes the text and its checksum first, then compares length
 * and prefix, and only then builds the typed value; a failure comes back as an invalid key or as
 * CNoDestination. Addresses take one of two routes, Bech32 for witness programs and Base58 for the
 * two hash types, chosen from the first characters of the text. The overloads without a prefix
 * argument look up the selected chain's prefixes on each call and forward to the others.
 */
#include <common/keys/key_io.h>

#include <common/chainparams/selection.h>
#include <common/keys/base58.h>
#include <common/keys/bech32.h>
#include <consensus/script/script.h>
#include <crypto/memory/cleanse.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace {

/** Largest decoded payloads handed to Base58CheckDecode. */
constexpr int ADDRESS_PAYLOAD_MAX = 21;
// Room for the 32-byte secret, the compression byte and a one-byte prefix.
constexpr int WIF_PAYLOAD_MAX = 34;
// The 74-byte body plus 4 version bytes.
constexpr int EXTKEY_PAYLOAD_MAX = 78;
/** Limit of the plain decode that only explains a failed address. */
constexpr int BASE58_EXPLAIN_MAX = 100;

/** A byte buffer for secret material, wiped when it goes. */
struct WipedBytes {
    std::vector<unsigned char> bytes;
    ~WipedBytes() { SecureWipe(bytes.data(), bytes.size()); }
};

/** Regroups bits, most significant first. From 8 to 5 bits a short last
 *  group is padded with zero bits; from 5 to 8 the leftover bits must be
 *  fewer than 5 and all zero. */
template <int FromBits, int ToBits, bool Pad>
bool ConvertBits(std::vector<unsigned char>& out, std::span<const unsigned char> in)
{
    constexpr unsigned max_out = (1u << ToBits) - 1;
    unsigned acc = 0;
    int bits = 0;
    for (const unsigned char v : in) {
        // At most ToBits - 1 bits are pending when a value arrives, so FromBits + ToBits - 1 bits
        // (12 in both directions) hold all that is still needed. The mask drops bits already
        // written out and keeps acc from overflowing on long input.
        acc = ((acc << FromBits) | v) & ((1u << (FromBits + ToBits - 1)) - 1);
        bits += FromBits;
        while (bits >= ToBits) {
            bits -= ToBits;
            out.push_back(static_cast<unsigned char>((acc >> bits) & max_out));
        }
    }
    if constexpr (Pad) {
        // For the single byte 255 the loop emits 31 and keeps 3 bits; shifting those left by 2
        // gives the final group 28.
        if (bits > 0) out.push_back(static_cast<unsigned char>((acc << (ToBits - bits)) & max_out));
    } else {
        // Reading 31, 28 back yields 255 with 2 zero bits left, which passes. A whole unused
        // group, or a set padding bit, is refused, so one program cannot be spelled with several
        // different data parts.
        if (bits >= FromBits || ((acc << (ToBits - bits)) & max_out) != 0) return false;
    }
    return true;
}

std::vector<unsigned char> Concat(const std::vector<unsigned char>& prefix, std::span<const unsigned char> body)
{
    std::vector<unsigned char> data = prefix;
    data.insert(data.end(), body.begin(), body.end());
    return data;
}

bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    // The size test comes first because std::equal would otherwise read past the end of short
    // data.
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::string WitnessAddress(bech32::Encoding encoding, unsigned int version, std::span<const unsigned char> program,
                           const AddressPrefixes& params)
{
    std::vector<unsigned char> data{static_cast<unsigned char>(version)};
    // One group for the version plus the program's bits in fives, rounded up: 20 bytes need 1 +
    // 164 / 5 = 33 groups, 32 bytes need 53.
    data.reserve(1 + (program.size() * 8 + 4) / 5);
    // The version is already in data as a group of its own; only the program is regrouped, and the
    // result is appended after it.
    ConvertBits<8, 5, true>(data, program);
    return bech32::Bech32Encode(encoding, params.AddressHrp(), data);
}

struct AddressVisitor {
    const AddressPrefixes& params;

    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }
    std::string operator()(const PKHash& id) const
    {
        return Base58CheckEncode(Concat(params.Base58VersionBytes(Base58Kind::KeyHashAddress), id));
    }
    std::string operator()(const ScriptHash& id) const
    {
        return Base58CheckEncode(Concat(params.Base58VersionBytes(Base58Kind::ScriptHashAddress), id));
    }
    std::string operator()(const WitnessV0KeyHash& id) const
    {
        return WitnessAddress(bech32::Encoding::BECH32, 0, id, params);
    }
    std::string operator()(const WitnessV0ScriptHash& id) const
    {
        return WitnessAddress(bech32::Encoding::BECH32, 0, id, params);
    }
    std::string operator()(const WitnessV1Taproot& tap) const
    {
        return WitnessAddress(bech32::Encoding::BECH32M, 1, std::span{tap.data(), tap.size()}, params);
    }
    std::string operator()(const WitnessUnknown& id) const
    {
        const unsigned int version = id.GetWitnessVersion();
        const auto& program = id.GetWitnessProgram();
        // These are the limits ParseBech32 applies to unknown programs, so no text is produced
        // that it would refuse for its version or size. Version 0 is excluded because its two
        // valid sizes have their own types.
        if (version < 1 || version > 16 || program.size() < 2 || program.size() > 40) return {};
        return WitnessAddress(bech32::Encoding::BECH32M, version, program, params);
    }
};

CTxDestination ParseBech32(const std::string& str, const AddressPrefixes& params, std::string& error_str,
                           std::vector<int>* error_locations)
{
    const auto dec = bech32::Bech32Decode(str);
    if (dec.encoding == bech32::Encoding::INVALID) {
        // The decoder only reports failure; this second pass over the text finds the message and
        // the suspect positions. It is the one place that writes error_locations, so on any other
        // outcome the caller's vector keeps its old content.
        auto [message, locations] = bech32::Bech32LocateErrors(str);
        error_str = std::move(message);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination{};
    }
    if (dec.data.empty()) {
        error_str = "Empty Bech32 data section";
        return CNoDestination{};
    }
    // The dispatch in ParseDestination saw only that the text begins with the expected prefix.
    // With a prefix of "ab", text whose real prefix is "abc" also arrives here and is turned away.
    if (dec.hrp != params.AddressHrp()) {
        error_str = tinyformat::FormatToString("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                                               params.AddressHrp(), dec.hrp);
        return CNoDestination{};
    }
    // The first group is the witness version, a 5-bit value from 0 to 31. The checksum kind must
    // agree with it in both directions, so that a version 0 program cannot be read under the newer
    // checksum or a later one under the old.
    const int version = dec.data[0];
    if (version == 0 && dec.encoding != bech32::Encoding::BECH32) {
        error_str = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination{};
    }
    if (version != 0 && dec.encoding != bech32::Encoding::BECH32M) {
        error_str = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination{};
    }
    std::vector<unsigned char> program;
    program.reserve(((dec.data.size() - 1) * 5) / 8);
    if (!ConvertBits<5, 8, false>(program, std::span{dec.data}.subspan(1))) {
        error_str = "Invalid padding in Bech32 data section";
        return CNoDestination{};
    }
    const size_t len = program.size();
    const char* const unit = len == 1 ? "byte" : "bytes";
    if (version == 0) {
        // The length alone tells the two version 0 forms apart: 20 bytes for a key hash, 32 for a
        // script hash. No other size is accepted.
        if (len == WitnessV0KeyHash::size()) return WitnessV0KeyHash{uint160{program}};
        if (len == WitnessV0ScriptHash::size()) return WitnessV0ScriptHash{uint256{program}};
        error_str = tinyformat::FormatToString("Invalid Bech32 v0 address program size (%d %s), per VIP141", len, unit);
        return CNoDestination{};
    }
    // Known programs are matched before the generic case at the end. A version 1 program of
    // another length is not an error here: it goes on to the anchor test and may end as
    // WitnessUnknown.
    if (version == 1 && len == WitnessV1Taproot::size()) return WitnessV1Taproot{XOnlyPubKey{program}};
    if (IsAnchorProgram(version, program)) return PayToAnchor{};
    // Five bits can hold up to 31, but script has opcodes for witness versions only up to 16.
    if (version > 16) {
        error_str = "Invalid Bech32 address witness version";
        return CNoDestination{};
    }
    if (len < 2 || len > 40) {
        error_str = tinyformat::FormatToString("Invalid Bech32 address program size (%d %s)", len, unit);
        return CNoDestination{};
    }
    return WitnessUnknown{version, program};
}

CTxDestination ParseBase58(const std::string& str, const AddressPrefixes& params, std::string& error_str)
{
    std::vector<unsigned char> data;
    if (!Base58CheckDecode(str, data, ADDRESS_PAYLOAD_MAX)) {
        std::vector<unsigned char> raw;
        // This result is used only to word the error: text that decodes as plain Base58 had a bad
        // checksum or was too long, while anything else is not Base58 of a plausible size.
        error_str = Base58Decode(str, raw, BASE58_EXPLAIN_MAX) ? "Invalid checksum or length of Base58 address (P2PKH or P2SH)"
                                                                : "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
        return CNoDestination{};
    }
    const auto& pk = params.Base58VersionBytes(Base58Kind::KeyHashAddress);
    const auto& sh = params.Base58VersionBytes(Base58Kind::ScriptHashAddress);
    // The exact length is tested along with the prefix, so the hash taken after the prefix has its
    // full 20 bytes.
    if (data.size() == pk.size() + 20 && StartsWith(data, pk)) {
        return PKHash{uint160{std::span{data}.subspan(pk.size())}};
    }
    if (data.size() == sh.size() + 20 && StartsWith(data, sh)) {
        return ScriptHash{uint160{std::span{data}.subspan(sh.size())}};
    }
    // A prefix that matches at this point must have come with the wrong length, since the right
    // length has already returned.
    error_str = (StartsWith(data, sh) || StartsWith(data, pk)) ? "Invalid length for Base58 address (P2PKH or P2SH)"
                                                               : "Invalid or unsupported Base58-encoded address.";
    return CNoDestination{};
}

} // namespace

std::string FormatSecret(const CKey& key, const AddressPrefixes& params)
{
    Assert(key.IsValid());
    WipedBytes payload{Concat(params.Base58VersionBytes(Base58Kind::WifSecret), key.secret())};
    // The trailing 1 records that the public key is used in compressed form; an uncompressed key
    // has no extra byte, so the length carries the flag.
    if (key.IsCompressed()) payload.bytes.push_back(1);
    return Base58CheckEncode(payload.bytes);
}

CKey ParseSecret(const std::string& str, const AddressPrefixes& params)
{
    CKey key;
    WipedBytes payload;
    if (!Base58CheckDecode(str, payload.bytes, WIF_PAYLOAD_MAX)) return key;
    const auto& prefix = params.Base58VersionBytes(Base58Kind::WifSecret);
    const auto& data = payload.bytes;
    // The two forms differ in length and cannot both hold. A 33-byte remainder whose last byte is
    // not 1 fits neither, and the key stays invalid.
    const bool plain = data.size() == prefix.size() + 32;
    const bool compressed = data.size() == prefix.size() + 33 && data.back() == 1;
    if ((plain || compressed) && StartsWith(data, prefix)) {
        // Set checks the range of the secret, so text with a good checksum can still give an
        // invalid key.
        key.Set(std::span{data}.subspan(prefix.size(), 32), compressed);
    }
    return key;
}

std::string FormatExtKey(const CExtKey& key, const AddressPrefixes& params)
{
    const auto& prefix = params.Base58VersionBytes(Base58Kind::ExtPrivVersion);
    WipedBytes payload{prefix};
    // The buffer gets its full size before the secret is written, so it is not reallocated while
    // holding key bytes.
    payload.bytes.resize(prefix.size() + VIP32_EXTKEY_SIZE);
    key.EncodeBody(payload.bytes.data() + prefix.size());
    return Base58CheckEncode(payload.bytes);
}

CExtKey ParseExtKey(const std::string& str, const AddressPrefixes& params)
{
    CExtKey key;
    WipedBytes payload;
    if (Base58CheckDecode(str, payload.bytes, EXTKEY_PAYLOAD_MAX)) {
        const auto& prefix = params.Base58VersionBytes(Base58Kind::ExtPrivVersion);
        // DecodeBody reads 74 bytes without knowing the buffer's length, so the exact size must be
        // established first. If the test fails, the returned key is default-constructed and
        // invalid.
        if (payload.bytes.size() == prefix.size() + VIP32_EXTKEY_SIZE && StartsWith(payload.bytes, prefix)) {
            key.DecodeBody(payload.bytes.data() + prefix.size());
        }
    }
    return key;
}

std::string FormatExtPubKey(const ExtPubKey& key, const AddressPrefixes& params)
{
    const auto& prefix = params.Base58VersionBytes(Base58Kind::ExtPubVersion);
    std::vector<unsigned char> payload = prefix;
    payload.resize(prefix.size() + VIP32_EXTKEY_SIZE);
    // The prefix comes from params; the key's own version field is neither consulted here nor set
    // by ParseExtPubKey. EncodeBody stops the program unless the key is compressed.
    key.EncodeBody(payload.data() + prefix.size());
    return Base58CheckEncode(payload);
}

ExtPubKey ParseExtPubKey(const std::string& str, const AddressPrefixes& params)
{
    ExtPubKey key;
    std::vector<unsigned char> payload;
    if (Base58CheckDecode(str, payload, EXTKEY_PAYLOAD_MAX)) {
        const auto& prefix = params.Base58VersionBytes(Base58Kind::ExtPubVersion);
        if (payload.size() == prefix.size() + VIP32_EXTKEY_SIZE && StartsWith(payload, prefix)) {
            key.DecodeBody(payload.data() + prefix.size());
        }
    }
    return key;
}

std::string FormatDestination(const CTxDestination& dest, const AddressPrefixes& params)
{
    return std::visit(AddressVisitor{params}, dest);
}

CTxDestination ParseDestination(const std::string& str, const AddressPrefixes& params, std::string& error_msg,
                                std::vector<int>* error_locations)
{
    error_msg.clear();
    const std::string& hrp = params.AddressHrp();
    // Lowering the case lets an all-capitals Bech32 address take the right route. Text shorter
    // than the prefix, including empty text, compares unequal and goes to Base58.
    if (ToLowerAscii(std::string_view{str}.substr(0, hrp.size())) == hrp) {
        return ParseBech32(str, params, error_msg, error_locations);
    }
    return ParseBase58(str, params, error_msg);
}

CTxDestination ParseDestination(const std::string& str, const AddressPrefixes& params)
{
    std::string error_msg;
    return ParseDestination(str, params, error_msg);
}

bool IsValidDestinationText(const std::string& str, const AddressPrefixes& params)
{
    std::string error_msg;
    // Only validity is wanted, so the message is discarded and no error positions are collected.
    return IsValidDestination(ParseDestination(str, params, error_msg, nullptr));
}

namespace {
const AddressPrefixes& SelectedPrefixes() { return GetChainParams().Prefixes(); }
} // namespace

std::string FormatSecret(const CKey& key) { return FormatSecret(key, SelectedPrefixes()); }
CKey ParseSecret(const std::string& str) { return ParseSecret(str, SelectedPrefixes()); }
std::string FormatExtKey(const CExtKey& key) { return FormatExtKey(key, SelectedPrefixes()); }
CExtKey ParseExtKey(const std::string& str) { return ParseExtKey(str, SelectedPrefixes()); }
std::string FormatExtPubKey(const ExtPubKey& key) { return FormatExtPubKey(key, SelectedPrefixes()); }
ExtPubKey ParseExtPubKey(const std::string& str) { return ParseExtPubKey(str, SelectedPrefixes()); }
std::string FormatDestination(const CTxDestination& dest)
{
    return FormatDestination(dest, SelectedPrefixes());
}

CTxDestination ParseDestination(const std::string& str, std::string& error_msg,
                                std::vector<int>* error_locations)
{
    return ParseDestination(str, SelectedPrefixes(), error_msg, error_locations);
}

CTxDestination ParseDestination(const std::string& str) { return ParseDestination(str, SelectedPrefixes()); }
bool IsValidDestinationText(const std::string& str)
{
    return IsValidDestinationText(str, SelectedPrefixes());
}
