#include <test/fuzz/util/options.h>

#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/startup/logging_init.h>

#include <stdexcept>
#include <variant>

namespace fuzz {

void RegisterTestOptions(ArgsManager& args)
{
    RegisterChainOptions(args);
    init::RegisterLoggingOptions(args);
    RegisterHelpOptions(args);
    const auto any = ArgsManager::ANY_VALUE;
    args.AddArg("-conf=<file>", "", any, OptionsCategory::OPTIONS);
    args.AddArg("-includeconf=<file>", "", any, OptionsCategory::OPTIONS);
    args.AddArg("-value=<n>", "", any, OptionsCategory::OPTIONS);
    args.AddArg("-flag", "", any | ArgsManager::NO_NEGATION, OptionsCategory::OPTIONS);
    args.AddArg("-required=<v>", "", any | ArgsManager::VALUE_REQUIRED, OptionsCategory::OPTIONS);
    args.AddArg("-netonly=<v>", "", any | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::CONNECTION);
    args.AddArg("-secret=<pw>", "", any | ArgsManager::SENSITIVE_VALUE, OptionsCategory::OPTIONS);
}

void CheckOptionLookups(const ArgsManager& args, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const bool set = args.IsOptionSet(name);
        const bool negated = args.IsOptionNegated(name);
        const auto text = args.GetStringOptionIfSet(name);
        FUZZ_CHECK(text.has_value() == set);
        const std::vector<std::string> list = args.GetStringOptionList(name);
        if (negated) {
            FUZZ_CHECK(set);
            FUZZ_CHECK(!args.GetBoolOption(name, true));
            FUZZ_CHECK(list.empty());
        }
        if (!set) FUZZ_CHECK(args.GetStringOption(name, "unset") == "unset");
        (void)args.GetBoolOptionIfSet(name);
        (void)args.GetIntOption<int64_t>(name, 7);
        (void)args.GetIntOptionIfSet<int>(name);
        (void)args.GetMergedSetting(name);
    }
    try {
        (void)args.GetChainChoice();
    } catch (const std::runtime_error&) {
    }
}

} // namespace fuzz
