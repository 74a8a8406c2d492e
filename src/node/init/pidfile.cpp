#include <node/init/pidfile.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <compat/sysinfo.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace {

//! Set once this process wrote the PID file; only then is it removed.
bool g_generated_pid{false};

bool ReportPidFileError(const fs::path& path, int error)
{
    return ReportInitError(
        tinyformat::FormatBilingual(TranslatableFormat{"Unable to create the PID file '%s': %s"},
                                    fs::PathToUtf8(path), SystemErrorText(error)));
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
    std::FILE* file{fs::OpenFile(path, "w")};
    if (!file) return ReportPidFileError(path, errno);
    // A short write or a failed close leaves no usable PID file: report it
    // instead of starting as if the file were there.
    const std::string text{tinyformat::FormatToString("%d\n", compat::CurrentProcessId())};
    const bool written{std::fwrite(text.data(), 1, text.size(), file) == text.size()};
    const int write_error{errno};
    const bool closed{std::fclose(file) == 0};
    if (!written || !closed) {
        const int error{!written ? write_error : errno};
        std::error_code ignored;
        fs::remove(path, ignored);
        return ReportPidFileError(path, error);
    }
    g_generated_pid = true;
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_generated_pid) return;
    const fs::path path{GetPidFile(args)};
    std::error_code error;
    if (!fs::remove(path, error)) {
        LogAtWarning("Unable to remove PID file (%s): %s\n", fs::PathToUtf8(path),
                     error ? SystemErrorText(error.value()) : std::string{"File does not exist"});
    }
}
