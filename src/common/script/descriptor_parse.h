// Parsing of script expressions: the descriptor functions, context by
// context, into one descriptor per path alternative. Used by the descriptor
// units only.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_PARSE_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_PARSE_H

#include <common/script/descriptor_impl.h>
#include <common/script/pubkey_parse.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/** Consumes one script expression from the front of sp in context ctx
 *  (TOP, P2SH, P2WSH or P2TR). key_exp_index numbers the key expressions in
 *  text order across the whole descriptor; out receives private keys and
 *  origins. Empty with error on failure. */
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_PARSE_H
