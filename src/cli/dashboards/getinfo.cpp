/*
 * Turns the replies of four RPC calls into one summary object and then into dashboard text.
 * GetinfoRequestHandler batches the calls under fixed ids; HandleReply uses the same ids to find
 * the answers again and merges the wanted members under the names that FormatGetinfoResult reads
 * later. A failed network or chain call passes through as an error reply, which the formatter
 * leaves alone. Formatting has to follow merging, since it replaces the object by a string. The
 * wallet parts are optional in both steps and are recognised by null checks.
 */
#include <cli/dashboards/getinfo.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <compat/console.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// With colours off all six strings are empty, so the formatter can insert them without testing the
// setting.
struct Colors
{
    std::string reset, green, blue, yellow, magenta, cyan;
};

Colors ChooseColors()
{
    const std::string setting{gArgs.GetStringOption("-color", COLOR_SETTING_DEFAULT)};
    bool use{false};
    if (setting == "always") {
        use = true;
    } else if (setting == "auto") {
        // Only auto asks about stdout, so piped output stays free of escape codes unless the user
        // forces them with always.
        use = compat::IsStdoutTerminal();
    } else if (setting != "never") {
        throw std::runtime_error("Invalid value for -color option. Valid values: always, auto, never.");
    }
    if (!use) return {};
    // The order follows the fields of Colors, with blue before yellow. The initialisation goes by
    // position, so reordering one side alone would swap colours.
    return {"\x1b[0m", "\x1b[32m", "\x1b[34m", "\x1b[33m", "\x1b[35m", "\x1b[36m"};
}

std::string JoinTexts(const std::vector<std::string>& parts)
{
    std::string out;
    for (size_t i{0}; i < parts.size(); ++i)
        out += (i == 0 ? "" : ", ") + parts[i];
    return out;
}

//! A wallet name as printed: two double quotes for the unnamed wallet.
std::string WalletLabel(const std::string& name) { return name.empty() ? "\"\"" : name; }

// Groups the networks by proxy, in order of first appearance. If ipv4 and ipv6 use proxy A and
// onion uses proxy B, the text is "A (ipv4, ipv6), B (onion)"; with no proxy set it is "n/a".
std::string ProxiesText(const UniValue& networks)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    for (const UniValue& network : networks.element_values()) {
        const std::string& proxy{network["proxy"].text()};
        if (proxy.empty()) continue;
        auto it{
            std::find_if(proxies.begin(), proxies.end(), [&](const auto& p) { return p.first == proxy; })};
        // The iterator has to be replaced by the one insert returns: the end iterator names no
        // entry, and growth of the vector invalidates it.
        if (it == proxies.end()) it = proxies.insert(proxies.end(), {proxy, {}});
        it->second.push_back(network["name"].text());
    }
    if (proxies.empty()) return "n/a";
    std::vector<std::string> parts;
    for (const auto& [proxy, names] : proxies)
        parts.push_back(proxy + " (" + JoinTexts(names) + ")");
    return JoinTexts(parts);
}

} // namespace

UniValue GetinfoRequestHandler::BuildRequest(const std::string& /*method*/,
                                             const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-getinfo takes no arguments");
    UniValue batch{UniValue::JARR};
    // The ids double as indices into the sorted answers in HandleReply, so the four must stay
    // distinct and run from 0 without gaps.
    batch.append(BuildRPCRequestObject("getnetworkinfo", UniValue{}, UniValue{m_id_network}));
    batch.append(BuildRPCRequestObject("getblockchaininfo", UniValue{}, UniValue{m_id_chain}));
    batch.append(BuildRPCRequestObject("getwalletinfo", UniValue{}, UniValue{m_id_wallet}));
    batch.append(BuildRPCRequestObject("getbalances", UniValue{}, UniValue{m_id_balances}));
    return batch;
}

UniValue GetinfoRequestHandler::HandleReply(const UniValue& batch)
{
    const std::vector<UniValue> answers{SortBatchReplies(batch)};
    const UniValue& network_answer{answers.at(m_id_network)};
    const UniValue& chain_answer{answers.at(m_id_chain)};
    // Network is tested before chain, so if both fail the network error is the one returned.
    // Wallet errors are not tested, because the node part of the summary is useful without them.
    if (!network_answer["error"].is_null()) return network_answer;
    if (!chain_answer["error"].is_null()) return chain_answer;
    const UniValue& network{network_answer["result"]};
    const UniValue& chain{chain_answer["result"]};
    const UniValue& wallet{answers.at(m_id_wallet)["result"]};
    const UniValue& balances{answers.at(m_id_balances)["result"]};

    UniValue result{UniValue::JOBJ};
    result.set_member("version", network["version"]);
    result.set_member("blocks", chain["blocks"]);
    result.set_member("headers", chain["headers"]);
    result.set_member("verificationprogress", chain["verificationprogress"]);
    result.set_member("timeoffset", network["timeoffset"]);
    UniValue connections{UniValue::JOBJ};
    connections.set_member("in", network["connections_in"]);
    connections.set_member("out", network["connections_out"]);
    connections.set_member("total", network["connections"]);
    result.set_member("connections", std::move(connections));
    result.set_member("networks", network["networks"]);
    result.set_member("difficulty", chain["difficulty"]);
    result.set_member("chain", chain["chain"]);
    // FormatGetinfoResult goes by the presence of has_wallet, not its value, so it must stay unset
    // when there is no wallet result.
    if (!wallet.is_null()) {
        result.set_member("has_wallet", UniValue{true});
        result.set_member("keypoolsize", wallet["keypoolsize"]);
        result.set_member("walletname", wallet["walletname"]);
        if (!wallet["unlocked_until"].is_null())
            result.set_member("unlocked_until", wallet["unlocked_until"]);
    }
    // The balance comes from a request of its own, so it can be missing while the wallet members
    // are there, and the other way round.
    if (!balances.is_null()) result.set_member("balance", balances["mine"]["trusted"]);
    result.set_member("relayfee", network["relayfee"]);
    result.set_member("warnings", network["warnings"]);
    return ClientReplyObject(std::move(result));
}

std::string VerificationProgressBar(double p)
{
    std::string bar;
    if (p >= 0.99) return bar;
    if (p >= 0) {
        // One cell covers five percent and both loops round up: p = 0.5 gives ten and ten cells, p
        // = 0.52 gives eleven (from 10.4) and ten (from 9.6). A negative p draws no cells.
        for (int i{0}; i < p / 0.05; ++i)
            bar += "\xe2\x96\x92";
        for (int i{0}; i < (1 - p) / 0.05; ++i)
            bar += "\xe2\x96\x91";
    }
    bar += " ";
    return bar;
}

void FormatGetinfoResult(UniValue& result)
{
    // Error replies leave before ChooseColors runs, so a bad -color value cannot replace the
    // server's error by an exception.
    if (!result["error"].is_null()) return;
    const Colors c{ChooseColors()};
    std::string text;
    text += tinyformat::FormatToString("%sChain: %s%s\n", c.blue, result["chain"].text(), c.reset);
    text += tinyformat::FormatToString("Blocks: %s\n", result["blocks"].text());
    text += tinyformat::FormatToString("Headers: %s\n", result["headers"].text());
    const double progress{result["verificationprogress"].read_double()};
    // The bar brings its own trailing blank, so the number follows it directly. A progress of 0.5
    // is printed as 50.0000%.
    text += tinyformat::FormatToString("Verification progress: %s%.4f%%\n", VerificationProgressBar(progress),
                                       progress * 100);
    text += tinyformat::FormatToString("Difficulty: %s\n\n", result["difficulty"].text());
    const UniValue& connections{result["connections"]};
    text += tinyformat::FormatToString("%sNetwork: in %s, out %s, total %s%s\n", c.green,
                                       connections["in"].text(), connections["out"].text(),
                                       connections["total"].text(), c.reset);
    text += tinyformat::FormatToString("Version: %s\n", result["version"].text());
    text += tinyformat::FormatToString("Time offset (s): %s\n", result["timeoffset"].text());
    text += tinyformat::FormatToString("Proxies: %s\n", ProxiesText(result["networks"]));
    text += tinyformat::FormatToString("Min tx relay fee rate (%s/kvB): %s\n\n", CURRENCY_UNIT,
                                       result["relayfee"].text());
    if (!result["has_wallet"].is_null()) {
        text += tinyformat::FormatToString("%sWallet: %s%s\n", c.magenta,
                                           WalletLabel(result["walletname"].text()), c.reset);
        text += tinyformat::FormatToString("Keypool size: %s\n", result["keypoolsize"].text());
        if (!result["unlocked_until"].is_null()) {
            text += tinyformat::FormatToString("Unlocked until: %s\n", result["unlocked_until"].text());
        }
    }
    if (!result["balance"].is_null()) {
        text += tinyformat::FormatToString("%sBalance:%s %s\n\n", c.cyan, c.reset, result["balance"].text());
    }
    // HandleReply does not set this member; the table appears when the caller has added an object
    // of wallet names and amounts.
    const UniValue& balances{result["balances"]};
    if (!balances.is_null()) {
        text += tinyformat::FormatToString("%sBalances%s\n", c.cyan, c.reset);
        // Ten columns hold an amount such as 0.00000000. A longer one widens the column for all
        // rows, which keeps the amounts right-aligned.
        size_t width{10};
        for (const UniValue& balance : balances.element_values())
            width = std::max(width, balance.text().size());
        const auto& names{balances.member_names()};
        const auto& values{balances.element_values()};
        for (size_t i{0}; i < names.size(); ++i) {
            text += tinyformat::FormatToString("%*s %s\n", static_cast<int>(width), values[i].text(),
                                               WalletLabel(names[i]));
        }
        text += "\n";
    }
    const std::string& warnings{result["warnings"].text()};
    text += tinyformat::FormatToString("%sWarnings:%s %s", c.yellow, c.reset,
                                       warnings.empty() ? "(none)" : warnings);
    // This has to come last: connections, balances and warnings are references into result, and
    // the assignment replaces what they refer to.
    result.assign_string(std::move(text));
}
