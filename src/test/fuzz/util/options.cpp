#include <test/fuzz/util/options.h>

#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/startup/logging_init.h>
#include <util/files/fs.h>

#include <optional>
#include <stdexcept>
#include <string>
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
    args.AddArg("-datadir=<dir>", "", any, OptionsCategory::OPTIONS);
    args.AddArg("-value=<n>", "", any, OptionsCategory::OPTIONS);
    args.AddArg("-flag", "", any | ArgsManager::NO_NEGATION, OptionsCategory::OPTIONS);
    args.AddArg("-required=<v>", "", any | ArgsManager::VALUE_REQUIRED, OptionsCategory::OPTIONS);
    args.AddArg("-netonly=<v>", "", any | ArgsManager::NETWORK_SECTION_ONLY, OptionsCategory::CONNECTION);
    args.AddArg("-secret=<pw>", "", any | ArgsManager::SENSITIVE_VALUE, OptionsCategory::OPTIONS);
}

namespace {

// Whether the text can be a path at all (UTF-8 without a NUL character).
bool NamesPath(const std::string& text)
{
    try {
        (void)fs::path{text};
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// A path option: an unusable text reads as the empty path, no text or an
// empty one as the default, anything else as a normal path without a
// trailing separator whose UTF-8 text gives the same path back.
void CheckPathLookup(const ArgsManager& args, const std::string& name, const std::optional<std::string>& text,
                     bool negated)
{
    const fs::path def{"fuzz-default"};
    const bool unusable = args.IsPathOptionUnusable(name);
    const fs::path path = args.GetPathOption(name, def);
    FUZZ_CHECK(unusable == (text.has_value() && !negated && !NamesPath(*text)));
    if (unusable || negated) {
        FUZZ_CHECK(path.empty());
        return;
    }
    if (!text || text->empty()) {
        FUZZ_CHECK(path == def);
        return;
    }
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(path == path.lexically_normal());
    FUZZ_CHECK(path.has_filename() || path == path.root_path());
    FUZZ_CHECK(fs::path{fs::PathToUtf8(path)} == path);
}

// The base data directory for a -datadir given as text (an unset or negated
// one would mean the user's default folder, which the lookup creates): empty
// for an unusable text or one that names no directory, else that directory
// made absolute.
void CheckDataDirLookup(const ArgsManager& args, const std::optional<std::string>& text, bool negated)
{
    if (!text || text->empty() || negated) return;
    const fs::path base = args.GetBaseDataDir();
    const bool valid = DataDirOptionIsValid(args);
    FUZZ_CHECK(valid == !base.empty());
    if (!NamesPath(*text)) FUZZ_CHECK(base.empty());
    if (base.empty()) return;
    FUZZ_CHECK(base.is_absolute());
    FUZZ_CHECK(base == fs::absolute(args.GetPathOption("-datadir")));
    FUZZ_CHECK(fs::path{fs::PathToUtf8(base)} == base);
}

} // namespace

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
        CheckPathLookup(args, name, text, negated);
    }
    CheckDataDirLookup(args, args.GetStringOptionIfSet("-datadir"), args.IsOptionNegated("-datadir"));
    try {
        (void)args.GetChainChoice();
    } catch (const std::runtime_error&) {
    }
}

} // namespace fuzz
