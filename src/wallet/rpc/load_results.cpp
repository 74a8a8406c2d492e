/*
 * Builds the pieces of help and result that the wallet loading commands have in common, so that
 * their wording and JSON shape stay the same.
 */
#include <wallet/rpc/load_results.h>

#include <node/rpc/result_helpers.h>

#include <utility>

namespace wallet {

const std::string LOAD_ON_STARTUP_HELP{"Save wallet name to persistent settings and load on startup. True to "
                                       "add wallet to startup list, false to "
                                       "remove, null to leave unchanged."};

RPCResult WarningsArrayDoc(std::string description)
{
    return RPCResult{RPCResult::Type::ARR,
                     "warnings",
                     /*optional=*/true,
                     std::move(description),
                     {
                         {RPCResult::Type::STR, "", ""},
                     }};
}

UniValue LoadResult(const std::optional<std::string>& name, const std::vector<bilingual_str>& warnings)
{
    UniValue result{UniValue::JOBJ};
    // unloadwallet passes no name and so gets an object without this member; loadwallet passes the
    // wallet's name.
    if (name) result.append_pair("name", *name);
    AddWarningsField(warnings, result);
    return result;
}

std::optional<bool> OptionalBoolParam(const UniValue& value)
{
    // Null must not turn into false: false removes the wallet from the start-up list, null leaves
    // the list alone.
    if (value.is_null()) return std::nullopt;
    return value.read_bool();
}

} // namespace wallet
