// The "help" command: the listing of every command by category, one
// command's full help text, or the argument-conversion table.
#include <common/script/quoted_input.h>
#include <node/rpc/server.h>
#include <node/rpc/server_commands.h>

#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

// Gets the help texts by running each matching handler in HELP mode and catching the HelpResult it
// throws. An empty command selects the listing, which keeps one line per command; a name selects
// that command's full text.
std::string CRPCTable::composeHelp(const std::string& command, const JSONRPCRequest& helpreq) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> candidates;
    for (const auto& [name, commands] : m_commands) {
        // Prefixing the category makes the sort below bring a category's commands together, which
        // the heading logic in the loop depends on. The first command registered under a name
        // stands for that name.
        candidates.emplace_back(commands.front()->category + name, commands.front());
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // A copy, so that the caller's request is left untouched. The parameters are cleared because
    // they belong to the help call and not to the command being described.
    JSONRPCRequest request{helpreq};
    request.mode = JSONRPCRequest::HELP;
    request.params = UniValue{};
    std::string text;
    std::string category;
    std::set<intptr_t> seen;
    for (const auto& [sort_text, cmd] : candidates) {
        const std::string& name{cmd->name};
        // Hidden commands are left out of the listing but are still shown when asked for by name.
        if (name != command && (!command.empty() || cmd->category == "hidden")) continue;
        request.method_name = name;
        // Names that share a command_id are shown once. The test comes after the name filter, so a
        // skipped name does not use up the id.
        if (!seen.insert(cmd->command_id).second) continue;
        try {
            UniValue scratch;
            cmd->handler(request, scratch, true);
        } catch (const HelpResult& e) {
            std::string help_text{e.what()};
            if (command.empty()) {
                if (const size_t line_end{help_text.find('\n')}; line_end != std::string::npos) {
                    help_text.resize(line_end);
                }
                // A heading is printed when the category changes; the blank line before it is
                // omitted for the first one.
                if (cmd->category != category) {
                    if (!category.empty()) text += "\n";
                    category = cmd->category;
                    text += "== " + CapitalizeFirst(category) + " ==\n";
                }
            }
            text += help_text + "\n";
        }
    }
    // The name of no command may be anything pasted here, a private key too.
    if (text.empty()) text = "help: unknown command: " + QuoteWord(command, InputQuotes::Bare) + "\n";
    // Drops the final newline. The text cannot be empty here, since the line above fills it.
    text.pop_back();
    return text;
}

RPCMethod help()
{
    return RPCMethod{
        "help",
        "List all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::ANY,
                      "",
                      "The command conversions. (Hidden in dump_all_command_conversions)",
                      {},
                      RPCResultOptions{.elision = SilentElision{}}},
        },
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::optional<std::string_view> command{self.OptionalArg<std::string_view>(0)};
            // A special argument value is handled before the lookup, so it is not taken for a
            // command name. A missing argument becomes an empty string, which selects the listing.
            if (command == "dump_all_command_conversions") return g_rpc_table.collectArgConversions(request);
            return g_rpc_table.composeHelp(std::string{command.value_or("")}, request);
        }};
}
