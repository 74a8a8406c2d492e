// Parsing one key expression of descriptor text: the key form allowed by the
// script context, the origin, the derivation path with its hardened markers,
// the range step and a multipath step (one key expression per alternative),
// and musig(). Private keys met in the text go to the caller's provider.
//
// Failures give an empty result and a message in error; nothing is thrown.
// The counter numbers key expressions through a whole descriptor: a parsed
// key takes its value and adds one (every alternative of one multipath key
// shares the value).
#ifndef ZARNOCK_COMMON_SCRIPT_PUBKEY_PARSE_H
#define ZARNOCK_COMMON_SCRIPT_PUBKEY_PARSE_H

#include <common/script/pubkey_provider.h>
#include <common/script/signingprovider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/** Where a script or key expression stands in descriptor text. */
enum class ParseScriptContext {
    TOP,    //!< the top level
    P2SH,   //!< inside sh()
    P2WPKH, //!< the key inside wpkh()
    P2WSH,  //!< inside wsh()
    P2TR,   //!< the key or a leaf inside tr(), the key inside rawtr()
    MUSIG,  //!< a participant inside musig()
};

/** Most alternatives one multipath step may list. */
constexpr size_t MAX_MULTIPATH_ALTERNATIVES = 256;
/** Most participants one musig() may list. */
constexpr size_t MAX_MUSIG_PARTICIPANTS = 1000;

/** One key expression (with or without origin) or a musig() expression:
 *  one element per multipath alternative, in written order. */
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t& key_exp_index, std::span<const char> sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error);

/** A key without origin. apostrophe carries the marker of the last hardened
 *  item parsed ("'" true, "h" false) between the parts of one expression. */
std::vector<std::unique_ptr<PubkeyProvider>>
ParsePubkeyInner(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                 FlatSigningProvider& out, bool& apostrophe, std::string& error);

/** Reads the path steps split[1], split[2], ... (split[0], the key or
 *  fingerprint, is skipped) into one path per multipath alternative,
 *  appended to out. */
bool ParseDescriptorKeyPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out,
                            bool& apostrophe, std::string& error, bool allow_multipath, bool& has_hardened);

/** Recognises a final "*", "*'" or "*h" item and removes it (split is never
 *  empty). */
DeriveType ParseDeriveType(std::vector<std::span<const char>>& split, bool& apostrophe);

#endif // ZARNOCK_COMMON_SCRIPT_PUBKEY_PARSE_H
