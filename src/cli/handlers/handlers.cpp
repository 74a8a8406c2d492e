/*
 * Turns the words of one client run into JSON-RPC request objects, and the node's parsed answers
 * into the reply object that is printed. BuildRequest comes before HandleReply on the same
 * handler, because the generate handler keeps the address from the one for the other. Successful
 * answers of the two special calls are rebuilt through ClientReplyObject, while their error
 * answers pass through unchanged, except for the unknown-method case of -addrinfo, which becomes
 * an exception.
 */
#include <cli/handlers/handlers.h>

#include <common/options/args.h>
#include <common/rpc/paramconversion.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>

#include <optional>
#include <stdexcept>

UniValue ClientReplyObject(UniValue result)
{
    return BuildRPCReplyObject(std::move(result), UniValue{}, UniValue{1}, JsonRpcVersion::V2_0);
}

UniValue DefaultRequestHandler::BuildRequest(const std::string& method, const std::vector<std::string>& args)
{
    // A passphrase read from standard input is the first word, and is taken
    // whole: never split at an "=" it holds, nor any part of it shown.
    const std::optional<size_t> read_passphrase{
        gArgs.GetBoolOption("-stdinwalletpassphrase", false) ? std::optional<size_t>{0} : std::nullopt};
    UniValue params{gArgs.GetBoolOption("-named", false) ? ConvertNamedParams(method, args, read_passphrase)
                                                         : ConvertPositionalParams(method, args)};
    return BuildRPCRequestObject(method, params, UniValue{gArgs.GetStringOption("-rpcid", "1")});
}

UniValue DefaultRequestHandler::HandleReply(const UniValue& reply) { return reply.as_object(); }

UniValue AddrinfoRequestHandler::BuildRequest(const std::string& /*method*/,
                                              const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
    return BuildRPCRequestObject("getaddrmaninfo", UniValue{}, UniValue{1});
}

UniValue AddrinfoRequestHandler::HandleReply(const UniValue& reply)
{
    const UniValue& error{reply.lookup_key("error")};
    if (!error.is_null()) {
        // Only an unknown method is turned into advice to upgrade. An error with another code is
        // returned as the node sent it, so its own code and message are kept.
        if (error.lookup_key("code").read_int<int>() == RPC_METHOD_NOT_FOUND) {
            throw std::runtime_error(
                "-addrinfo requires zarnockd v26.0 or later which supports getaddrmaninfo RPC. "
                "Please upgrade your node or use zarnock-cli from the same version.");
        }
        return reply;
    }
    const UniValue& networks{reply.lookup_key("result").as_object()};
    const auto& names{networks.member_names()};
    const auto& values{networks.element_values()};
    UniValue totals{UniValue::JOBJ};
    for (size_t i{0}; i < names.size(); ++i) {
        const int total{values[i].lookup_key("total").read_int<int>()};
        // Names and values run in parallel by index. For example,
        // {"ipv4":{"total":5},"all_networks":{"total":7}} becomes {"ipv4":5,"total":7}: the sum
        // over the networks is taken from the node, not added up here.
        totals.set_member(names[i] == "all_networks" ? "total" : names[i], UniValue{total});
    }
    UniValue result{UniValue::JOBJ};
    result.set_member("addresses_known", std::move(totals));
    return ClientReplyObject(std::move(result));
}

UniValue GenerateToAddressRequestHandler::BuildRequest(const std::string& /*method*/,
                                                       const std::vector<std::string>& args)
{
    // The address must be the second word, where GenerateWords puts it; at() throws when there are
    // fewer than two words. Building the request again from the same words stores the same
    // address.
    m_address = args.at(1);
    return BuildRPCRequestObject("generatetoaddress", ConvertPositionalParams("generatetoaddress", args),
                                 UniValue{1});
}

UniValue GenerateToAddressRequestHandler::HandleReply(const UniValue& reply)
{
    if (!reply.lookup_key("error").is_null()) return reply;
    const UniValue& object{reply.as_object()};
    UniValue result{UniValue::JOBJ};
    result.set_member("address", UniValue{m_address});
    result.set_member("blocks", object.lookup_key("result"));
    return ClientReplyObject(std::move(result));
}

std::vector<std::string> GenerateWords(std::vector<std::string> words, const std::string& address)
{
    if (words.size() > 2) throw std::runtime_error("too many arguments (maximum 2 for nblocks and maxtries)");
    if (words.empty()) {
        words.emplace_back(GENERATE_DEFAULT_BLOCKS);
    } else if (words.front() == "0") {
        throw std::runtime_error(std::string{"the first argument (number of blocks to generate, default: "} +
                                 GENERATE_DEFAULT_BLOCKS + ") must be an integer value greater than zero");
    }
    // The default count above ensures at least one word, so begin() + 1 is a valid position. No
    // words give {"1", address}, and {"4", "1000"} gives {"4", address, "1000"}.
    words.insert(words.begin() + 1, address);
    return words;
}
