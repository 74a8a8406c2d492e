// Command lines, one word a line: the parser accepts or refuses with a
// message, never faults, and every lookup on the names it met (and on the
// registered ones) agrees with the others.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/options.h>

#include <common/options/args.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    std::vector<std::string> words{"zarnockd"};
    while (!in.Empty() && words.size() < 64)
        words.push_back(in.Line());
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());

    ArgsManager args;
    fuzz::RegisterTestOptions(args);
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::vector<std::string> names{"-value",   "-flag",    "-required", "-netonly", "-secret",     "-chain",
                                   "-testnet", "-regtest", "-debug",    "-conf",    "-includeconf", "-datadir"};
    for (const auto& w : words) {
        if (w.size() > 1 && w[0] == '-') {
            std::string name = w.substr(0, w.find('='));
            if (name.starts_with("--")) name.erase(0, 1);
            if (name.starts_with("-no")) names.push_back("-" + name.substr(3));
            names.push_back(name);
        }
    }
    fuzz::CheckOptionLookups(args, names);
    return 0;
}
