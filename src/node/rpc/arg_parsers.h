// The parsers of the argument kinds that many RPC commands share: amounts,
// fee rates, key paths, signature-hash names, output types, public keys,
// verbosity levels, confirmation targets, hex data, 256-bit hashes,
// derivation ranges and the member kinds of objects with a fixed set of keys.
//
// Each parser returns the typed value or throws a JSON-RPC error object
// (code -3 for a value of the wrong kind or an unacceptable amount, -5 for an
// invalid key, -8 for any other invalid value). The errors of the UniValue
// getters (a value of another kind, an integer out of range) pass through
// unchanged. The parsers keep no state.
#ifndef ZARNOCK_NODE_RPC_ARG_PARSERS_H
#define ZARNOCK_NODE_RPC_ARG_PARSERS_H

#include <common/keys/outputtype.h>
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/pubkey/pubkey.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

//! The number of positions a derivation range may cover, end included.
inline constexpr int64_t MAX_RANGE_POSITIONS{1000000};

//! The text of a number or a string as a fixed-point amount with `decimals`
//! places, within 0 to MAX_MONEY. Code -3: "Amount is not a number or
//! string", "Invalid amount", "Amount out of range".
CAmount ParseRPCAmount(const UniValue& value, int decimals);

//! An amount of KZQ per 1000 virtual bytes, below 1 KZQ/kvB (else -8).
CFeeRate ParseMaxFeeRateArg(const UniValue& value);

//! A VIP32 derivation path; -8 "Invalid VIP32 keypath" when it does not
//! parse.
std::vector<uint32_t> ParseKeypathArg(const std::string& text);

//! Nothing for null (the caller's default applies); else one of the seven
//! signature-hash names, exactly (-8 for any other text).
std::optional<int> ParseSighashParam(const UniValue& value);

//! One of the output type names ("legacy", "p2sh-segwit", "bech32",
//! "bech32m"), exactly; -5 "Unknown address type " and the text through
//! QuoteWord for any other text, which may be anything pasted there.
OutputType ParseOutputTypeArg(const std::string& name);

//! A 33- or 65-byte public key in hex that is a valid curve point (-5). The
//! error names the text through QuoteInput: quoted while it has at most
//! MAX_QUOTED_INPUT_LENGTH characters, else by its length, since it may be
//! a private key given in the wrong place.
CPubKey ParsePubKeyHex(const std::string& text);

//! The default for null; a boolean as 1 or 0 when `allow_bool`, else -3; any
//! other value as a 32-bit integer, without bounds.
int ParseVerbosityArg(const UniValue& value, int default_verbosity, bool allow_bool);

//! A confirmation target from 1 to `max_target` (else -8).
unsigned int ParseConfTargetArg(const UniValue& value, unsigned int max_target);

//! The bytes of a non-empty, even-length hex string; a value that is not a
//! string counts as the empty text. `name` appears in the -8 message, and
//! the text through QuoteInput (it may be a private key).
std::vector<unsigned char> ParseHexParam(const UniValue& value, std::string_view name);
//! ParseHexParam of the member `key` (null when missing), named by the key.
std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key);

//! The hash whose display form is the 64-digit hex string `value` (either
//! case). `name` appears in the -8 messages, and the text through
//! QuoteInput (it may be a private key).
uint256 ParseHashParam(const UniValue& value, std::string_view name);
//! ParseHashParam of the member `key`, named by the key.
uint256 ParseHashField(const UniValue& object, std::string_view key);

//! A number n as (0, n), or [begin, end]; the end lies below 2^31 and the
//! range covers fewer than MAX_RANGE_POSITIONS + 1 positions (all -8).
std::pair<int64_t, int64_t> ParseRangeParam(const UniValue& value);

//! What CheckObjectFieldTypes expects of one member: any kind, or one kind.
struct ExpectedValueType
{
    //! Any kind is accepted.
    ExpectedValueType() = default;
    //! Exactly this kind (and null where nulls are allowed).
    ExpectedValueType(UniValue::VType kind) : type_any{false}, type{kind} {}

    bool type_any{true};
    UniValue::VType type{UniValue::JNULL};
};

/**
 * Checks the members of `object` named in `expected`, in the table's order
 * (a missing member reads as null): -3 "Missing %s" for a null when nulls
 * are not allowed, -3 for a member of another kind. With `strict`, the
 * first member of the object that the table does not name then fails with
 * -3 "Unexpected key %s".
 */
void CheckObjectFieldTypes(const UniValue& object, const std::map<std::string, ExpectedValueType>& expected,
                           bool allow_null, bool strict);

#endif // ZARNOCK_NODE_RPC_ARG_PARSERS_H
