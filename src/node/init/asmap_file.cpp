/*
 * Decides from the text of -asmap alone whether a map file is named, without touching the disk.
 */
#include <node/init/asmap_file.h>

#include <common/options/args.h>

#include <string>

namespace node {

bool AsmapRequested(const ArgsManager& args)
{
    return args.IsOptionSet("-asmap") && !args.IsOptionNegated("-asmap");
}

std::optional<fs::path> AsmapFilePath(const ArgsManager& args)
{
    if (!AsmapRequested(args)) return std::nullopt;
    const std::string value{args.GetStringOption("-asmap", "")};
    // A file really called "1" needs another spelling, such as -asmap=./1, to get past this test.
    if (value.empty() || value == "1") return std::nullopt;
    return fs::JoinOntoAbsolute(args.GetNetworkDataDir(), args.GetPathOption("-asmap"));
}

} // namespace node
