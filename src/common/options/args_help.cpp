// The help text of the registered options.
#include <common/options/args.h>

#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

// Builds the help text from the registered options. BuildHelpText walks them category by category
// under m_args_lock, puts a heading before each group and formats the options one after another,
// with a command's own options indented beneath it. Options flagged DEBUG_HELP appear only when
// -help-debug is true.
std::string OptionsCategoryHeading(OptionsCategory category)
{
    switch (category) {
    case OptionsCategory::OPTIONS: return "Options:";
    case OptionsCategory::CONNECTION: return "Connection options:";
    case OptionsCategory::WALLET: return "Wallet options:";
    case OptionsCategory::WALLET_DEBUG_TEST: return "Wallet debugging/testing options:";
    case OptionsCategory::ZMQ: return "ZeroMQ notification options:";
    case OptionsCategory::DEBUG_TEST: return "Debugging/Testing options:";
    case OptionsCategory::CHAIN_SELECTION: return "Chain selection options:";
    case OptionsCategory::NODE_RELAY: return "Node relay options:";
    case OptionsCategory::BLOCK_CREATION: return "Block creation options:";
    case OptionsCategory::RPC_SERVER: return "RPC server options:";
    case OptionsCategory::UI: return "UI Options:";
    case OptionsCategory::COMMANDS: return "Commands:";
    case OptionsCategory::REGISTER_COMMANDS: return "Register Commands:";
    case OptionsCategory::CLI_COMMANDS: return "CLI Commands:";
    case OptionsCategory::IPC: return "IPC interprocess connection options:";
    // Neither has a heading: BuildHelpText nests the first under its commands and stops at the
    // second.
    case OptionsCategory::COMMAND_OPTIONS:
    case OptionsCategory::HIDDEN: return {};
    }
    return {};
}

void RegisterHelpOptions(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::ANY_VALUE,
                OptionsCategory::OPTIONS);
    args.RegisterHiddenArgs({"-h", "-?"});
}

bool IsHelpRequested(const ArgsManager& args)
{
    // Presence counts, not the value: -help-debug=0 still asks for help, though BuildHelpText then
    // leaves the debug options out.
    return args.IsOptionSet("-?") || args.IsOptionSet("-h") || args.IsOptionSet("-help") ||
           args.IsOptionSet("-help-debug");
}

std::string FormatHelpHeading(const std::string& heading)
{
    return heading + "\n\n";
}

std::string FormatHelpOption(const std::string& name, const std::string& help_param, const std::string& help_text,
                             bool nested)
{
    // An empty string printed through "%*s" yields the indent. Indent and width add up to 79
    // columns either way: 7 + 72, or 12 + 67 when nested.
    const int option_indent{nested ? 7 : 2};
    const int text_indent{nested ? 12 : 7};
    const size_t width{nested ? 67U : 72U};
    return tinyformat::FormatToString("%*s%s%s\n%*s%s\n\n", option_indent, "", name, help_param, text_indent, "",
                                      WrapParagraph(help_text, width, static_cast<size_t>(text_indent)));
}

std::string ArgsManager::BuildHelpText() const
{
    // Read before the lock below, since the lookup takes m_args_lock itself.
    const bool show_debug{GetBoolOptionIfSet("-help-debug").value_or(false)};

    LockGuard lock{m_args_lock};
    std::string usage;
    const auto command_options{m_registered.find(OptionsCategory::COMMAND_OPTIONS)};
    for (const auto& [category, options] : m_registered) {
        // Ends the whole walk, so a category ordered after HIDDEN would not be printed either.
        if (category == OptionsCategory::HIDDEN) break;
        if (category == OptionsCategory::COMMAND_OPTIONS) continue;
        // Only the heading is dropped here. Options in this category need DEBUG_HELP themselves,
        // or they would be listed under the previous heading.
        if (category != OptionsCategory::WALLET_DEBUG_TEST || show_debug) {
            usage += FormatHelpHeading(OptionsCategoryHeading(category));
        }
        for (const auto& [name, info] : options) {
            if (!show_debug && (info.flags & ArgsManager::DEBUG_HELP)) continue;
            usage += FormatHelpOption(name, info.help_param, info.help_text);
            // The end() test also protects the dereference of command_options in the loop below.
            if (category != OptionsCategory::COMMANDS || command_options == m_registered.end()) continue;
            const auto allowed{m_command_options.find(name)};
            if (allowed == m_command_options.end() || allowed->second.empty()) continue;
            for (const auto& [option, option_info] : command_options->second) {
                if (!show_debug && (option_info.flags & ArgsManager::DEBUG_HELP)) continue;
                // An option allowed for two commands is printed under both.
                if (!allowed->second.contains(option)) continue;
                usage += FormatHelpOption(option, option_info.help_param, option_info.help_text, /*nested=*/true);
            }
        }
    }
    return usage;
}
