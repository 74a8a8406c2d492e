#include <wallet/migrate/migrate.h>

#include <crypto/memory/cleanse.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <wallet/db/backup_file.h>
#include <wallet/db/dbfiles.h>
#include <wallet/walletutil/walletutil.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace wallet {

namespace {
/** The held folder's path to its entry `file`, or `fallback` where the
 *  folder is not held or the system gives no path through a descriptor. */
fs::path ThroughFolder(const compat::HeldFolder& folder, const fs::path& file, const fs::path& fallback)
{
    if (!folder.IsOpen()) return fallback;
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    return through ? fs::path{*through} / file.filename() : fallback;
}
} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& file_path)
    : m_file_path(file_path), m_folder{compat::HeldFolder::Reach(fs::PathToUtf8(
                                  file_path.has_parent_path() ? file_path.parent_path() : fs::path{"."}))},
      m_open_path{ThroughFolder(m_folder, file_path, file_path)}
{
    Open();
}

void BerkeleyRODatabase::Open() { ReadBerkeleyFile(m_open_path, m_record_map, &m_identity); }

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::NewBatch()
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

namespace {
/** Copies `source` onto `dest` through a synced temporary file beside it, so
 *  that a failed or interrupted copy never leaves a damaged file under the
 *  destination's name. Throws fs::filesystem_error. */
void CopyDurably(const fs::path& source, const fs::path& dest)
{
    fs::path tmp = dest;
    tmp += tinyformat::FormatToString(".%08x.tmp",
                                      static_cast<unsigned>(FastRandomContext().Next64() & 0xffffffff));
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
    std::FILE* file = fs::OpenFile(tmp, "rb+");
    const bool synced = file != nullptr && FileCommit(file);
    if (file != nullptr) std::fclose(file);
    if (!synced || !RenameReplacing(tmp, dest)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw fs::filesystem_error("the copy could not be written to disk", tmp, dest,
                                   std::make_error_code(std::errc::io_error));
    }
    CommitDirectory(dest.has_parent_path() ? dest.parent_path() : fs::current_path());
}
} // namespace

bool BerkeleyRODatabase::Backup(const std::string& dest) const
{
    const fs::path src = m_open_path;
    fs::path dst = fs::path{dest};
    // A status query that fails for another reason than a missing path
    // reaches the caller.
    if (fs::is_directory(dst)) dst = BDBFilePath(dst);
    try {
        if (fs::exists(dst) && fs::equivalent(src, dst)) {
            LogAtWarning("cannot backup to wallet source file %s\n", fs::PathToUtf8(dst));
            return false;
        }
        CopyDurably(src, dst);
        LogAtInfo("copied %s to %s\n", fs::PathToUtf8(m_file_path), fs::PathToUtf8(dst));
        return true;
    } catch (const fs::filesystem_error& e) {
        LogAtWarning("error copying %s to %s - %s\n", fs::PathToUtf8(m_file_path), fs::PathToUtf8(dst),
                     e.what());
        return false;
    }
}

util::Result<void> BerkeleyRODatabase::BackupInto(const compat::HeldFolder& folder, const std::string& name,
                                                  const BackupEntryCheck&) const
{
    // The held folder is reached through the process's view of its
    // descriptors; without that view the copy is refused rather than made
    // by a path that may lead elsewhere.
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    if (!through)
        return util::Error{BilingualFromText("its folder cannot be reached through its descriptor")};
    // The copy by path follows a link at the name: one there is refused.
    if (std::optional<std::string> why{BackupEntryRefusal(folder, name)}) {
        return util::Error{BilingualFromText(*why)};
    }
    if (!Backup(*through + "/" + name))
        return util::Error{BilingualFromText("the copy failed (see the log)")};
    return {};
}

BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
    : m_database(database)
{
    const auto& records = m_database.m_record_map;
    const KeyPrefix range{prefix};
    m_next = records.lower_bound(range);
    m_end = records.upper_bound(range);
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_next == m_end) return Status::End;
    key.write(m_next->first);
    value.write(m_next->second);
    ++m_next;
    return Status::Record;
}

namespace {
/** The stream's unread bytes in a buffer that is wiped when released. */
SerializeData LookupKey(const DataStream& key) { return SerializeData(key.begin(), key.end()); }
} // namespace

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it = m_database.m_record_map.find(LookupKey(key));
    if (it == m_database.m_record_map.end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::KeyExists(DataStream&& key) { return m_database.m_record_map.contains(LookupKey(key)); }

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    return std::make_unique<BerkeleyROCursor>(m_database);
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

std::unique_ptr<BerkeleyRODatabase> OpenBerkeleyRODatabase(const fs::path& path,
                                                           const DatabaseOptions& /*options*/,
                                                           DatabaseStatus& status, bilingual_str& error)
{
    const fs::path data_file = BDBFilePath(path);
    try {
        auto db = std::make_unique<BerkeleyRODatabase>(data_file);
        status = DatabaseStatus::Success;
        return db;
    } catch (const std::runtime_error& e) {
        error.untranslated = e.what();
        status = DatabaseStatus::LoadFailed;
        return nullptr;
    }
}

} // namespace wallet
