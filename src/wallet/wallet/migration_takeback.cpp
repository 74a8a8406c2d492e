// The marks a take-back of an interrupted migration holds while it runs.
#include <wallet/wallet/migration_takeback.h>

#include <compat/filelock.h>
#include <util/threads/sync.h>
#include <wallet/wallet/interrupted_migration.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace wallet {

namespace {

Mutex g_takeback_mutex;
//! The identities of the legacy files whose take-back runs in this node
//! (one file twice while two callers under different claims reach it).
std::vector<compat::FileIdentity> g_taken_back GUARDED_BY(g_takeback_mutex);

} // namespace

TakeBackHold::TakeBackHold(const fs::path& aside) : m_fd{compat::OpenFileForLock(fs::PathToUtf8(aside))}
{
    if (m_fd < 0) return;
    // Listed before the migration's lock is taken (after this hold) and
    // unlisted after it is given back: a caller of this node that finds
    // that lock held while the file is not listed knows no take-back of
    // this node holds it.
    m_listed = compat::IdentityOfDescriptor(m_fd);
    if (m_listed) {
        LockGuard lock{g_takeback_mutex};
        g_taken_back.push_back(*m_listed);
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
    LockGuard lock{g_takeback_mutex};
    const auto it{std::find(g_taken_back.begin(), g_taken_back.end(), *m_listed)};
    if (it != g_taken_back.end()) g_taken_back.erase(it);
}

SetAsideFileHolder HolderOfSetAsideFile(const fs::path& aside)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(aside))};
    LockGuard lock{g_takeback_mutex};
    if (identity && std::find(g_taken_back.begin(), g_taken_back.end(), *identity) != g_taken_back.end())
        return SetAsideFileHolder::TakeBack;
    // Looked at through a shared lock, dropped at once: two callers looking
    // never take each other for a holder, and a migration taking the lock
    // meanwhile tries again (MigrationLock).
    if (compat::ProbeFileLock(fs::PathToUtf8(aside)) != compat::FileLockProbe::Held)
        return SetAsideFileHolder::Nobody;
    // Held by another process: a take-back there holds the file's record
    // lock too, a migration running there does not.
    if (compat::ProbeFileRecords(fs::PathToUtf8(aside)) == compat::RecordLockProbe::Held)
        return SetAsideFileHolder::TakeBack;
    return SetAsideFileHolder::Migration;
}

} // namespace wallet
