#include <node/init/pidfile.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <compat/files.h>
#include <compat/sysinfo.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/parse_integral.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

//! The longest PID file this node writes: ten digits and the line end.
constexpr size_t MAX_PID_FILE_SIZE{11};

//! The PID file this process wrote: the file itself and its text. Set once
//! this process wrote the PID file; only that file is removed.
struct WrittenPidFile
{
    compat::FileIdentity identity;
    std::string text;
};
std::optional<WrittenPidFile> g_written_pid;

//! Exactly what CreatePidFile writes: a process id in decimal, without
//! leading zeros, and a line end.
bool IsPidText(std::string_view text)
{
    if (!text.ends_with('\n') || text.starts_with('0')) return false;
    text.remove_suffix(1);
    return IsDigits(text);
}

//! What an earlier run of the node can leave at the path: its PID file, or,
//! killed between creating the file and writing its one line, an empty file,
//! which holds nothing a replacement could lose.
bool IsLeftPidFile(std::string_view text) { return text.empty() || IsPidText(text); }

//! The running process other than this one that a PID file's text names:
//! such a file is that process's (another node given the same -pid, or
//! another program), not one an earlier run left.
std::optional<uint64_t> RunningProcessNamed(std::string_view text)
{
    if (!IsPidText(text)) return std::nullopt;
    text.remove_suffix(1);
    const std::optional<uint64_t> pid{ParseIntegral<uint64_t>(text, 10)};
    if (!pid || *pid == compat::CurrentProcessId() || !compat::ProcessIsRunning(*pid)) return std::nullopt;
    return pid;
}

bool ReportPidFileError(const fs::path& path, int error)
{
    return ReportInitError(
        tinyformat::FormatBilingual(TranslatableFormat{"Unable to create the PID file '%s': %s"},
                                    fs::PathToUtf8(path), SystemErrorText(error)));
}

//! A user's file at the path (the name given by mistake) is never
//! overwritten: only a PID file, as an earlier run left it, is replaced.
bool ReportForeignFile(const fs::path& path, const OwnFileCheck& found)
{
    return ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{
            "The file '%s' is not a PID file this node wrote (%s) and won't be replaced; remove it "
            "or choose another path with -pid."},
        fs::PathToUtf8(path), DescribeOwnFilePlace(found)));
}

bool ReportLivePidFile(const fs::path& path, uint64_t pid)
{
    return ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{
            "The file '%s' names the running process %d, so it is not a PID file an earlier run "
            "left, and won't be replaced; stop that process or choose another path with -pid "
            "(remove the file only if process %d does not use it)."},
        fs::PathToUtf8(path), pid, pid));
}

} // namespace

fs::path GetPidFile(const ArgsManager& args)
{
    return ResolveConfigPath(args, args.GetPathOption("-pid", ZARNOCK_PID_FILENAME), /*net_specific=*/true);
}

bool CreatePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{GetPidFile(args)};
    // Judged by its bytes alone, the PID file of a running process (another
    // node's, started with the same -pid) would look left behind. The
    // default PID file of the data directory, which this node holds locked,
    // is no other node's: a running process it names has taken the number
    // of a run that ended (after a crash and a restart of the machine, say).
    const bool in_locked_folder{path == args.GetNetworkDataDir() / ZARNOCK_PID_FILENAME};
    std::optional<uint64_t> running;
    const OwnFileCheck found{CheckOwnFilePlace(path, MAX_PID_FILE_SIZE, [&](std::string_view text) {
        running = in_locked_folder ? std::nullopt : RunningProcessNamed(text);
        return !running && IsLeftPidFile(text);
    })};
    if (running) return ReportLivePidFile(path, *running);
    if (!MayReplace(found)) return ReportForeignFile(path, found);
    if (found.place == OwnFilePlace::OwnForm) {
        // Only the very file judged goes: one put under the name since
        // stays, and is refused as found now.
        int error{0};
        switch (RemoveOwnFile(path, found.identity, MAX_PID_FILE_SIZE, IsLeftPidFile, error)) {
        case OwnFileRemoval::Removed:
        case OwnFileRemoval::Gone:
            break;
        case OwnFileRemoval::NotOurs:
            return ReportForeignFile(path, CheckOwnFilePlace(path, MAX_PID_FILE_SIZE, IsLeftPidFile));
        case OwnFileRemoval::Failed:
            return ReportPidFileError(path, error);
        }
    }
    // Created exclusively: whatever took the name since the look stays, and
    // the file written is this process's own.
    std::FILE* file{fs::OpenFile(path, "wx")};
    if (!file) return ReportPidFileError(path, errno);
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fileno(file))};
    // A short write or a failed close leaves no usable PID file: report it
    // instead of starting as if the file were there.
    const std::string text{tinyformat::FormatToString("%d\n", compat::CurrentProcessId())};
    const bool written{identity && std::fwrite(text.data(), 1, text.size(), file) == text.size()};
    const int write_error{errno};
    const bool closed{std::fclose(file) == 0};
    if (!written || !closed) {
        const int error{!written ? write_error : errno};
        std::error_code ignored;
        fs::remove(path, ignored);
        return ReportPidFileError(path, error);
    }
    g_written_pid = WrittenPidFile{*identity, text};
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_written_pid) return;
    const fs::path path{GetPidFile(args)};
    const std::string& text{g_written_pid->text};
    int error{0};
    switch (RemoveOwnFile(
        path, g_written_pid->identity, MAX_PID_FILE_SIZE,
        [&](std::string_view bytes) { return bytes == text; }, error)) {
    case OwnFileRemoval::Removed:
        return;
    case OwnFileRemoval::Gone:
        LogAtWarning("Unable to remove PID file (%s): File does not exist\n", fs::PathToUtf8(path));
        return;
    case OwnFileRemoval::NotOurs:
        LogAtInfo("The PID file %s is no longer the one this node wrote; it is left in place.\n",
                  fs::PathToUtf8(path));
        return;
    case OwnFileRemoval::Failed:
        LogAtWarning("Unable to remove PID file (%s): %s\n", fs::PathToUtf8(path), SystemErrorText(error));
        return;
    }
}
