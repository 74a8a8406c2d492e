// The marks a take-back of an interrupted migration holds while it runs.
#include <wallet/wallet/migration_takeback.h>

#include <compat/filelock.h>
#include <util/base/check.h>

#include <algorithm>
#include <vector>

namespace wallet {

namespace {

std::mutex& TakeBacksMutex()
{
    static std::mutex mutex;
    return mutex;
}

//! The identities of the legacy files whose take-back runs in this node
//! (one file twice while two callers under different claims reach it).
std::vector<compat::FileIdentity>& TakeBacksRunning()
{
    static std::vector<compat::FileIdentity> running;
    return running;
}

} // namespace

TakeBackHold::TakeBackHold(const fs::path& legacy) : m_fd{compat::OpenFileForLock(fs::PathToUtf8(legacy))}
{
    if (m_fd < 0) return;
    // Listed before the migration's whole-file lock is taken (after this
    // hold) and unlisted after it is given back: a caller of this node that
    // finds that lock held while the file is not listed knows it is not a
    // take-back of this node that holds it.
    m_listed = compat::IdentityOfDescriptor(m_fd);
    if (m_listed) {
        const std::unique_lock<std::mutex> still{HoldTakeBacksStill()};
        TakeBacksRunning().push_back(*m_listed);
    }
    if (!compat::TryLockFileRecords(m_fd)) {
        m_busy = compat::IsLockConflict(errno);
        compat::CloseLockFile(m_fd);
        m_fd = -1;
    }
}

TakeBackHold::~TakeBackHold()
{
    if (m_fd >= 0) compat::CloseLockFile(m_fd);
    if (!m_listed) return;
    const std::unique_lock<std::mutex> still{HoldTakeBacksStill()};
    std::vector<compat::FileIdentity>& running{TakeBacksRunning()};
    const auto it{std::find(running.begin(), running.end(), *m_listed)};
    if (it != running.end()) running.erase(it);
}

std::unique_lock<std::mutex> HoldTakeBacksStill() { return std::unique_lock<std::mutex>{TakeBacksMutex()}; }

bool TakeBackRunsHere(const std::unique_lock<std::mutex>& still, const fs::path& legacy)
{
    Assert(still.owns_lock());
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(legacy))};
    if (!identity) return false;
    const std::vector<compat::FileIdentity>& running{TakeBacksRunning()};
    return std::find(running.begin(), running.end(), *identity) != running.end();
}

bool TakeBackRunsElsewhere(const fs::path& legacy)
{
    return compat::ProbeFileRecords(fs::PathToUtf8(legacy)) == compat::RecordLockProbe::Held;
}

} // namespace wallet
