#include <node/rpc/arg_parsers.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <util/base/result.h>
#include <util/format/tinyformat.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>

namespace {
//! The length of a hash in hex digits.
constexpr size_t HASH_HEX_DIGITS{64};
//! The first end a derivation range may not reach (2^31).
constexpr int64_t RANGE_END_LIMIT{int64_t{1} << 31};

[[noreturn]] void Fail(RPCErrorCode code, const std::string& message)
{
    throw BuildRPCErrorObject(code, message);
}

// A hash or hex argument may be a private key pasted in the wrong place (its
// WIF or extended form, or the secret's 64 hex digits), so these errors show
// the caller's text through QuoteInput, as the public-key and descriptor
// errors do: as written only while it is too short to hold a piece of a key.

std::string HexMessage(std::string_view name, const std::string& text)
{
    return tinyformat::FormatToString("%s must be hexadecimal string (not %s)", std::string{name},
                                      QuoteInput(text));
}
} // namespace

CAmount ParseRPCAmount(const UniValue& value, int decimals)
{
    if (!value.is_number() && !value.is_string()) Fail(RPC_TYPE_ERROR, "Amount is not a number or string");
    // A number keeps the text the client wrote, so both forms read alike.
    int64_t amount{0};
    if (!ParseScaledDecimal(value.text(), decimals, &amount)) Fail(RPC_TYPE_ERROR, "Invalid amount");
    if (!MoneyRange(amount)) Fail(RPC_TYPE_ERROR, "Amount out of range");
    return amount;
}

CFeeRate ParseMaxFeeRateArg(const UniValue& value)
{
    const CAmount per_kvb{ParseRPCAmount(value, 8)};
    if (per_kvb >= COIN)
        Fail(RPC_INVALID_PARAMETER, "Fee rates larger than or equal to 1KZQ/kvB are not accepted");
    return CFeeRate{per_kvb, 1000};
}

std::vector<uint32_t> ParseKeypathArg(const std::string& text)
{
    std::vector<uint32_t> path;
    if (!ParseKeyPath(text, path)) Fail(RPC_INVALID_PARAMETER, "Invalid VIP32 keypath");
    return path;
}

std::optional<int> ParseSighashParam(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    const util::Result<int> parsed{SighashFromName(value.get_str())};
    if (!parsed) Fail(RPC_INVALID_PARAMETER, util::ResultErrorMessage(parsed).untranslated);
    return *parsed;
}

OutputType ParseOutputTypeArg(const std::string& name)
{
    const std::optional<OutputType> type{OutputTypeFromName(name)};
    if (!type) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Unknown address type " + QuoteWord(name));
    return *type;
}

CPubKey ParsePubKeyHex(const std::string& text)
{
    // A caller may give a private key where the public one belongs, in any
    // form (WIF, extended key, raw hex of the secret), so the text is shown
    // the way the descriptor errors show a part of theirs: as written only
    // while it is too short to hold a piece of a key, else by its length.
    const std::string prefix{"Pubkey " + QuoteInput(text)};
    if (!IsHexString(text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, prefix + " must be a hex string");
    if (text.size() != 2 * CPubKey::COMPRESSED_SIZE && text.size() != 2 * CPubKey::SIZE) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, prefix + " must have a length of either 33 or 65 bytes");
    }
    const CPubKey key{HexToBytes(text)};
    if (!key.IsValidPoint()) Fail(RPC_INVALID_ADDRESS_OR_KEY, prefix + " must be cryptographically valid.");
    return key;
}

int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool)
{
    if (value.is_null()) return default_verbosity;
    if (value.is_bool()) {
        if (!allow_bool) Fail(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.read_bool() ? 1 : 0;
    }
    return value.read_int<int>();
}

unsigned int ParseConfTargetArg(const UniValue& value, unsigned int max_target)
{
    const int target{value.read_int<int>()};
    if (target <= 0 || static_cast<unsigned int>(target) > max_target) {
        Fail(RPC_INVALID_PARAMETER,
             tinyformat::FormatToString("Invalid conf_target, must be between %u and %u", 1u, max_target));
    }
    return static_cast<unsigned int>(target);
}

std::vector<unsigned char> ParseHexParam(const UniValue& value, std::string_view name)
{
    const std::string text{value.is_string() ? value.get_str() : std::string{}};
    if (!IsHexString(text)) Fail(RPC_INVALID_PARAMETER, HexMessage(name, text));
    return HexToBytes(text);
}

std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key)
{
    return ParseHexParam(object.lookup_key(key), key);
}

uint256 ParseHashParam(const UniValue& value, std::string_view name)
{
    const std::string& text{value.get_str()};
    if (text.size() != HASH_HEX_DIGITS) {
        Fail(RPC_INVALID_PARAMETER,
             tinyformat::FormatToString("%s must be of length %d (not %d, for %s)", std::string{name},
                                        HASH_HEX_DIGITS, text.size(), QuoteInput(text)));
    }
    const std::optional<uint256> hash{HashFromHex(text)};
    if (!hash) Fail(RPC_INVALID_PARAMETER, HexMessage(name, text));
    return *hash;
}

uint256 ParseHashField(const UniValue& object, std::string_view key)
{
    return ParseHashParam(object.lookup_key(key), key);
}

std::pair<int64_t, int64_t> ParseRangeParam(const UniValue& value)
{
    std::pair<int64_t, int64_t> range;
    if (value.is_number()) {
        range = {0, value.read_int<int64_t>()};
    } else if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number()) {
        range = {value[0].read_int<int64_t>(), value[1].read_int<int64_t>()};
        if (range.second < range.first) {
            Fail(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        }
        if (range.first < 0) Fail(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    } else {
        Fail(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    if (range.second < 0 || range.second >= RANGE_END_LIMIT)
        Fail(RPC_INVALID_PARAMETER, "End of range is too high");
    // Both ends lie in [0, 2^31) here, so the difference cannot overflow.
    if (range.second - range.first >= MAX_RANGE_POSITIONS) Fail(RPC_INVALID_PARAMETER, "Range is too large");
    return range;
}

void CheckObjectFieldTypes(const UniValue& object, const std::map<std::string, ExpectedValueType>& expected,
                           bool allow_null, bool strict)
{
    for (const auto& [key, want] : expected) {
        const UniValue& value{object.lookup_key(key)};
        if (!allow_null && value.is_null())
            Fail(RPC_TYPE_ERROR, tinyformat::FormatToString("Missing %s", key));
        if (want.type_any || value.kind() == want.type || (allow_null && value.is_null())) continue;
        Fail(RPC_TYPE_ERROR,
             tinyformat::FormatToString("JSON value of type %s for field %s is not of expected type %s",
                                        ValueTypeName(value.kind()), key, ValueTypeName(want.type)));
    }
    if (!strict) return;
    for (const std::string& key : object.member_names()) {
        if (!expected.contains(key))
            Fail(RPC_TYPE_ERROR, "Unexpected key " + QuoteWord(key, InputQuotes::Bare));
    }
}
