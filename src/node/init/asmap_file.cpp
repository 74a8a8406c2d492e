#include <node/init/asmap_file.h>

#include <common/options/args.h>
#include <consensus/serialize/streams.h>
#include <node/init/node_files.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace node {

bool AsmapRequested(const ArgsManager& args)
{
    return args.IsOptionSet("-asmap") && !args.IsOptionNegated("-asmap");
}

std::optional<fs::path> AsmapFilePath(const ArgsManager& args)
{
    if (!AsmapRequested(args)) return std::nullopt;
    const std::string value{args.GetStringOption("-asmap", "")};
    if (value.empty() || value == "1") return std::nullopt;
    return fs::JoinOntoAbsolute(args.GetNetworkDataDir(), args.GetPathOption("-asmap"));
}

namespace {

std::runtime_error OpenError(const fs::path& target, const std::string& why)
{
    return std::runtime_error{"Failed to open asmap file: " + fs::PathToUtf8(target) + ": " + why};
}

std::runtime_error CloseError(const fs::path& target, int err)
{
    return std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " +
                              SystemErrorText(err)};
}

/** Gives the complete file `temp` the name `target`: a free name as it is;
 *  a taken one by exchanging the two entries, so that what stood there
 *  comes back under `temp` and is looked at before it goes: a regular file
 *  (the earlier export the check passed) is removed, anything else put at
 *  the name since the check is exchanged back and left as it was. Exchanging
 *  only ever unlinks the one name, so even another hard link of a kept file
 *  loses nothing but that name. Where the file system cannot exchange, the
 *  entry is looked at once more just before a plain rename. The system's
 *  reason, or why the name was left, when the file did not get the name;
 *  `temp_is_ours` tells whether `temp` still names the map's file then. */
std::optional<std::string> PlaceExport(const fs::path& temp, const fs::path& target, bool& temp_is_ours)
{
    temp_is_ours = true;
    const std::string from{fs::PathToUtf8(temp)};
    const std::string to{fs::PathToUtf8(target)};
    const std::string not_regular{"something that is not a regular file was put at that name while the map "
                                  "was written, and was left as it is"};
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
    // A name freed between the two tries is tried once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return std::nullopt;
        if (errno == EINVAL || errno == ENOSYS) break;
        if (errno != EEXIST) return SystemErrorText(errno);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            if (errno == EINVAL || errno == ENOSYS) break;
            return SystemErrorText(errno);
        }
        if (IsRegularFileEntry(temp)) {
            if (::unlink(from.c_str()) != 0) {
                LogAtInfo(
                    "The earlier file %s, now at %s after the map took its name, could not be removed: %s\n",
                    to, from, SystemErrorText(errno));
            }
            return std::nullopt;
        }
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
            temp_is_ours = false;
            return tinyformat::FormatToString("something that is not a regular file was put at that name "
                                              "while the map was written; it now lies at %s (%s)",
                                              from, SystemErrorText(errno));
        }
        return not_regular;
    }
#endif
    if (!IsRegularFileEntry(target) && errno != ENOENT) return not_regular;
    if (!RenameReplacing(temp, target)) return SystemErrorText(errno);
    return std::nullopt;
}

} // namespace

void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept)
{
    if (const std::optional<std::string> why{ExportDestinationRefusal(target, kept)}) {
        throw OpenError(target, *why + ". Choose another path");
    }
    fs::path temp{target};
    temp += tinyformat::FormatToString(".%u-%016x.tmp", static_cast<unsigned>(getpid()),
                                       FastRandomContext{}.Next64());
    // Made exclusively: a name that is taken, by anything, is not used.
    std::FILE* file{fs::OpenFile(temp, "wbx")};
    if (!file) throw OpenError(target, SystemErrorText(errno));
    const auto discard{[&] {
        std::error_code ec;
        fs::remove(temp, ec);
    }};
    try {
        AutoFile out{file};
        out.write(data);
        if (!out.FlushToDisk()) throw CloseError(target, errno);
        if (out.Close() != 0) throw CloseError(target, errno);
    } catch (...) {
        discard();
        throw;
    }
    bool temp_is_ours{true};
    if (const std::optional<std::string> why{PlaceExport(temp, target, temp_is_ours)}) {
        if (temp_is_ours) discard();
        throw std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " + *why +
                                 ". Choose another path"};
    }
    CommitDirectory(target.parent_path());
}

} // namespace node
