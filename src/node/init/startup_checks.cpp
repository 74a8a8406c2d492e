#include <node/init/startup_checks.h>

#include <common/keys/key.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <node/init/kernel_context.h>
#include <node/kernel/ui_interface.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>

namespace {

constexpr const char* PRODUCT_NAME{"Vornalith"};

bool LockDirectory(const fs::path& dir, bool probe)
{
    switch (util::LockDirectory(dir, DATA_DIR_LOCK_FILE, probe)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::WriteFailed:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Cannot write to directory '%s'; check permissions."}, fs::PathToUtf8(dir)));
    case util::LockResult::LockFailed:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Cannot obtain a lock on directory %s. %s is probably already running."},
            fs::PathToUtf8(dir), PRODUCT_NAME));
    case util::LockResult::NotRegularFile:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot lock directory '%s': its lock file '%s' is %s, not a regular file. Remove it; the "
                "lock file is created again at the next start."},
            fs::PathToUtf8(dir), fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE),
            compat::NotRegularKindAt(fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE))
                .value_or("no longer a regular file")));
    }
    return false;
}

} // namespace

bool RunStartupSanityChecks(const kernel::Context& context)
{
    if (auto result{kernel::SanityChecks(context)}; !result) {
        ReportInitError(ResultErrorMessage(result));
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Initialization sanity check failed. %s is shutting down."}, PRODUCT_NAME));
    }
    if (!KeySanityCheck()) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Elliptic curve cryptography sanity check failure. %s is shutting down."},
            PRODUCT_NAME));
    }
    return LockDataDirectories(/*probe=*/true);
}

bool LockDataDirectories(bool probe)
{
    return LockDirectory(gArgs.GetNetworkDataDir(), probe) && LockDirectory(gArgs.GetBlocksDir(), probe);
}

bool AcquireDataDirectoryLocks() { return LockDataDirectories(/*probe=*/false); }
