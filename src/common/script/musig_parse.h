// The musig() branch of ParsePubkey: participants, the derivation after the
// closing bracket, and the pairing of multipath participants and
// derivations into one MuSig2 key expression per alternative.
#ifndef ZARNOCK_COMMON_SCRIPT_MUSIG_PARSE_H
#define ZARNOCK_COMMON_SCRIPT_MUSIG_PARSE_H

#include <common/script/pubkey_parse.h>

/** The text begins with "musig("; arguments and result as ParsePubkey. */
std::vector<std::unique_ptr<PubkeyProvider>> ParseMuSigPubkey(uint32_t& key_exp_index,
                                                              std::span<const char> sp,
                                                              ParseScriptContext ctx,
                                                              FlatSigningProvider& out, std::string& error);

#endif // ZARNOCK_COMMON_SCRIPT_MUSIG_PARSE_H
