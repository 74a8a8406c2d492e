// What the commands that create, load and unload wallets share:
// the help of their load_on_startup argument, the documentation of their
// optional "warnings" array, and their result object.
#ifndef ZARNOCK_WALLET_RPC_LOAD_RESULTS_H
#define ZARNOCK_WALLET_RPC_LOAD_RESULTS_H

#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

extern const std::string LOAD_ON_STARTUP_HELP;

//! The optional "warnings" member: an array of strings.
RPCResult WarningsArrayDoc(std::string description);

/** {"name": name} when a name is given, then "warnings" with the untranslated
 *  texts when there are any. */
UniValue LoadResult(const std::optional<std::string>& name, const std::vector<bilingual_str>& warnings);

//! A boolean argument, or no value for an absent or null one.
std::optional<bool> OptionalBoolParam(const UniValue& value);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_LOAD_RESULTS_H
