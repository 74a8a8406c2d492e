// Taking back a migration that was killed before its conversion committed.
#include <wallet/wallet/interrupted_migration.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/chain.h>
#include <util/files/fs_helpers.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>
#include <wallet/db/dbfiles.h>
#include <wallet/db/migration_names.h>
#include <wallet/sqlite/creation_mark.h>
#include <wallet/sqlite/file_format.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/sqlite/setup_leftover.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/wallet/migration.h>
#include <wallet/wallet/migration_extra_note.h>
#include <wallet/wallet/migration_hold.h>
#include <wallet/wallet/migration_takeback.h>
#include <wallet/wallet/migration_wallets_folder.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <vector>

namespace wallet {

namespace {

//! The wallet `name` as a log line names it: "wallet m", or "the default
//! wallet" for the one without a name.
std::string WalletPhrase(const std::string& name)
{
    return name.empty() ? std::string{"the default wallet"} : "wallet " + name;
}

//! The record of an extra wallet that names the wallet whose unfinished
//! migration began it.
const std::string MIGRATION_OF{"migrationof"};

//! The record of an extra wallet that keeps the identity its file had when
//! the migration made it: unlike the mark it stays after the commit, so a
//! copy of that file (put back by cp -a, or moved across file systems) is
//! still told as the migration's extra, which a new wallet never is.
const std::string MIGRATION_MADE_AS{"migrationmadeas"};

//! An extra wallet as the mark stores it: its name, then its file's device
//! and inode.
using StoredExtra = std::pair<std::string, std::pair<uint64_t, uint64_t>>;

/** What the new database at `file` is to a killed migration. */
enum class MadeFile { Absent, Incomplete, Complete, Unknown };

/** What the open database `database` is to a killed migration:
 *  incomplete (no record yet, or the mark, whose extras go to `extras`),
 *  complete (records without the mark) or unknown (unreadable). */
MadeFile ContentOf(WalletDatabase& database, std::vector<MigrationExtra>& extras)
{
    auto batch = database.NewBatch();
    std::vector<StoredExtra> stored;
    if (batch->Read(DBKeys::MIGRATION_MARK, stored)) {
        for (const auto& [extra, identity] : stored)
            extras.push_back({extra, identity.first, identity.second});
        return MadeFile::Incomplete;
    }
    auto cursor = batch->GetNewCursor();
    if (!cursor) return MadeFile::Unknown;
    DataStream key, value;
    const DatabaseCursor::Status first = cursor->Next(key, value);
    if (first == DatabaseCursor::Status::End) return MadeFile::Incomplete;
    return first == DatabaseCursor::Status::Record ? MadeFile::Complete : MadeFile::Unknown;
}

/** The existing SQLite database of the wallet `name`, opened; none when
 *  it cannot be. */
std::unique_ptr<WalletDatabase> OpenExistingSQLite(const std::string& name)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::SQLite;
    DatabaseStatus status;
    bilingual_str error;
    return OpenWalletDatabase(name, options, status, error);
}

/** The existing SQLite database of the wallet path `path`, opened; none
 *  when it cannot be. */
std::unique_ptr<WalletDatabase> OpenExistingSQLiteAt(const fs::path& path)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::SQLite;
    DatabaseStatus status;
    bilingual_str error;
    return MakeDatabase(path, options, status, error);
}

/** The file at `file`: absent; incomplete (empty, an SQLite file with no
 *  table yet, no record yet, or the mark, whose extras go to `extras`);
 *  complete (records without the mark); or unknown (not a database this
 *  node can open as SQLite). */
MadeFile Inspect(const fs::path& file, std::vector<MigrationExtra>& extras)
{
    std::error_code ec;
    if (!fs::exists(file, ec)) return ec ? MadeFile::Unknown : MadeFile::Absent;
    // A file no page reached yet, or whose first write was cut short before
    // any table was made: it holds nothing of anyone's.
    if (fs::file_size(file, ec) == 0 && !ec) return MadeFile::Incomplete;
    if (IsSQLiteFileWithoutTables(file)) return MadeFile::Incomplete;
    if (!IsSQLiteFile(file)) return MadeFile::Unknown;
    // Opened at the file's folder as given, which may reach a held folder.
    const std::unique_ptr<WalletDatabase> database{OpenExistingSQLiteAt(file.parent_path())};
    if (!database) return MadeFile::Unknown;
    return ContentOf(*database, extras);
}

/** Removes the database file `file` (and its journal) when it is the file
 *  of `identity`, or, with no identity known, when it is still empty; then
 *  `folder` when that is left empty. Whether no file is left at `file`.
 *  The log names them by `shown_file` and `shown_folder` when given (the
 *  paths the user knows for ones reached through a held folder). */
/** Takes away the name of the journal beside the database file `file` just
 *  removed (shown as `file_text`) when that journal has another name too
 *  (a folder copied with hard links): the database removal leaves such a
 *  name, as it may be another file's, but only this name goes here, and
 *  the bytes stay under the other. Left at the name, a hot journal would
 *  be played into the next database made there, and it keeps the folder
 *  the migration made from being removed. */
void RemoveJournalSecondName(const fs::path& file, const std::string& file_text)
{
    // The set-up's creation mark beside it likewise: a mark of more than
    // one name is never read as this file's, so it would stay for good.
    for (const char* suffix : {"-journal", "-creation"}) {
        const fs::path side{file.native() + suffix};
        struct stat entry;
        if (::lstat(side.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_nlink < 2) continue;
        std::error_code ec;
        if (fs::remove(side, ec)) {
            LogAtInfo("Removed the name %s%s (its bytes have another name) beside %s, made by an interrupted "
                      "migration\n",
                      file_text, suffix, file_text);
        }
    }
}

/** Gives the new database `file` of a migration being taken back, and its
 *  journal, a name of their own where either has another name too (its
 *  folder copied with hard links since): each is replaced by a copy of its
 *  bytes under this name, so the journal is played back into this folder's
 *  file alone when the file is looked at, and the other names keep their
 *  bytes. The database first: a journal of one name is never played into a
 *  file that has another. Whether neither has another name now. */
bool SeparateSecondNames(const fs::path& file)
{
    for (const fs::path& path : {file, fs::path{file.native() + "-journal"}}) {
        struct stat entry;
        if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_nlink < 2) continue;
        const auto [read, bytes] = ReadWholeFile(path);
        if (!read || bytes.size() != static_cast<size_t>(entry.st_size) || !WriteWholeFile(path, bytes)) {
            LogAtWarning("Failed to give %s a name of its own (it has another name too)\n",
                         fs::PathToUtf8(path));
            return false;
        }
        LogAtInfo("Gave %s, which had another name too, a copy of its own\n", fs::PathToUtf8(path));
    }
    return true;
}

bool RemoveMade(const fs::path& file, std::optional<compat::FileIdentity> identity, const fs::path& folder,
                const fs::path& shown_file = {}, const fs::path& shown_folder = {})
{
    const std::string file_text{fs::PathToUtf8(shown_file.empty() ? file : shown_file)};
    const std::string folder_text{fs::PathToUtf8(shown_folder.empty() ? folder : shown_folder)};
    std::error_code ec;
    if (fs::exists(file, ec)) {
        if (!identity && fs::file_size(file, ec) == 0 && !ec)
            identity = compat::IdentityOfEntry(fs::PathToUtf8(file));
        // The set-up's mark beside the file is the migration's too while it
        // names the file there (the set-up was killed before it committed):
        // it goes with the file, or the folder would never be left empty.
        if (identity && compat::IdentityOfEntry(fs::PathToUtf8(file)) == identity)
            RemoveCreationMark(fs::PathToUtf8(file));
        if (!identity || !RemoveDatabaseFileIfSame(file, *identity)) {
            LogAtWarning(
                "Not removing %s left by an interrupted migration: not known to be its own, or in use\n",
                file_text);
            return false;
        }
        LogAtInfo("Removed %s, made by an interrupted migration\n", file_text);
        RemoveJournalSecondName(file, file_text);
    }
    RemoveKilledMarkTemporaries(fs::PathToUtf8(file));
    CommitDirectory(file.parent_path());
    if (!folder.empty() && fs::is_directory(folder, ec)) {
        if (fs::is_empty(folder, ec) && !ec && fs::remove(folder, ec)) {
            LogAtInfo("Removed the empty folder %s, made by an interrupted migration\n", folder_text);
            CommitDirectory(folder.parent_path());
        } else if (!ec) {
            LogAtWarning("Not removing the folder %s made by an interrupted migration: it is not empty; it "
                         "is kept\n",
                         folder_text);
        }
    }
    return true;
}

//! Whether nothing, or an empty file, is at `file`.
bool IsEmptyOrAbsent(const fs::path& file)
{
    std::error_code ec;
    const fs::file_status status{fs::symlink_status(file, ec)};
    if (status.type() == fs::file_type::not_found) return true;
    if (ec || !fs::is_regular_file(status)) return false;
    return fs::file_size(file, ec) == 0 && !ec;
}

/** Whether `file` is an empty regular file that has another name too: what
 *  a copy with hard links (cp -al) makes of the empty file a migration
 *  made in its extra's folder before its record named that file. The copy
 *  makes a folder of its own there, so the folder's recorded identity is
 *  not its; the file is the original's. A file made at the name has one
 *  name, and taking this name away takes nothing from the other. */
bool IsEmptyFileOfTwoNames(const fs::path& file)
{
    struct stat entry;
    return ::lstat(file.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_size == 0 &&
           entry.st_nlink >= 2;
}

//! The schema entries a migration's wallet database holds: the wallet's
//! table and the index of its key.
constexpr std::array<std::string_view, 2> WALLET_SCHEMA_ENTRIES{"main", "sqlite_autoindex_main_1"};

/** Whether the schema of the SQLite database whose whole header is
 *  `head`, read from `in`, holds no table, index, view or trigger but the
 *  wallet's own (with `none`, none at all). Read from the file as it lies:
 *  no journal is played into it, and nothing of it is changed. */
bool SchemaHoldsOnlyTheWallets(std::ifstream& in, const std::string& head, bool none)
{
    const uint32_t size_field{sqlite_format::BigEndian(head, 16, 2)};
    const size_t page_size{size_field == 1 ? size_t{65536} : size_t{size_field}};
    if (page_size < 512) return false;
    std::string page{head};
    page.resize(page_size, '\0');
    in.read(page.data() + head.size(), static_cast<std::streamsize>(page_size - head.size()));
    if (in.bad()) return false;
    page.resize(head.size() + static_cast<size_t>(in.gcount()));
    const std::optional<std::vector<std::string>> names{SchemaEntryNames(page)};
    if (none) return names && names->empty();
    return names && std::all_of(names->begin(), names->end(), [](const std::string& name) {
               return std::find(WALLET_SCHEMA_ENTRIES.begin(), WALLET_SCHEMA_ENTRIES.end(), name) !=
                      WALLET_SCHEMA_ENTRIES.end();
           });
}

/** Whether the regular file `file` holds only what a migration writes at
 *  an extra's file: nothing, zero bytes, a header cut short, an SQLite file
 *  without an application id, a schema version or any table, or a wallet
 *  database as the migration writes it (this network's wallet id and this
 *  node's schema version in its header, and no schema entry but the
 *  wallet's). A file holding anything
 *  else (a legacy wallet copied in place over it, a text, another
 *  program's database) is someone else's, whatever its identity: a copy
 *  into the same file keeps it. */
bool HoldsOnlyWhatAMigrationWrites(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return false;
    std::string head(sqlite_format::HEADER_SIZE, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const std::string_view magic{sqlite_format::SQLITE_MAGIC};
    if (head.size() < magic.size() ? magic.starts_with(head) : std::string_view{head}.starts_with(magic)) {
        // The engine writes the header whole with the first page: one cut
        // short is the migration's first write.
        if (head.size() < sqlite_format::HEADER_SIZE) return true;
        // The id and the schema version are set in the one transaction that
        // makes the wallet's table: a file killed before that commit has
        // neither and no table at all; one past it has this network's id,
        // this node's version, and the wallet's table. Anything else (a
        // table without the id, another version) is another program's, or
        // a wallet this node did not write.
        const uint32_t application_id{sqlite_format::BigEndian(head, 68, 4)};
        const uint32_t user_version{sqlite_format::BigEndian(head, 60, 4)};
        if (application_id == 0)
            return user_version == 0 && SchemaHoldsOnlyTheWallets(in, head, /*none=*/true);
        if (application_id != WalletApplicationId() ||
            user_version != static_cast<uint32_t>(WALLET_SCHEMA_VERSION)) {
            return false;
        }
        return SchemaHoldsOnlyTheWallets(in, head, /*none=*/false);
    }
    // A file the engine sized before writing its first page holds zeros.
    std::string chunk{head};
    while (true) {
        if (std::any_of(chunk.begin(), chunk.end(), [](char byte) { return byte != '\0'; })) return false;
        if (!in) return !in.bad();
        chunk.assign(1 << 16, '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<size_t>(in.gcount()));
    }
}

std::optional<compat::FileIdentity> IdentityOfExtra(const MigrationExtra& extra)
{
    if (extra.device == 0 && extra.inode == 0) return std::nullopt;
    return compat::FileIdentity{extra.device, extra.inode};
}

/** Whether the wallet paths `a` and `b` lead to the same entry: the same
 *  name in the same folder, however each spells its way there (a link to
 *  the wallets folder, an absolute path, a plain name). */
bool LeadToSameEntry(const fs::path& a, const fs::path& b)
{
    if (a == b) return true;
    const auto named{[](const fs::path& path) -> fs::path {
        return path.has_filename() ? path : fs::path{path.parent_path()};
    }};
    const fs::path first{named(a)};
    const fs::path second{named(b)};
    if (first.filename() != second.filename()) return false;
    std::error_code ec;
    return fs::equivalent(first.parent_path(), second.parent_path(), ec) && !ec;
}

//! The suffixes a migration gives its extra wallets' names.
constexpr std::array<std::string_view, 2> EXTRA_SUFFIXES{"_watchonly", "_solvables"};

/** The names of the wallets whose migration would name an extra wallet
 *  `name`: the name without an extra's suffix, and the wallet without a
 *  name where that stem is the default prefix. */
std::vector<std::string> MigratedNamesOfExtra(const std::string& name)
{
    std::vector<std::string> migrated;
    for (const std::string_view suffix : EXTRA_SUFFIXES) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        const std::string stem{name.substr(0, name.size() - suffix.size())};
        migrated.push_back(stem);
        if (stem == MIGRATION_DEFAULT_PREFIX) migrated.emplace_back();
    }
    return migrated;
}

/** Where the extra wallet named `extra` lies for the migration of the
 *  wallet at the wallet path `wallet_path`. The migration named it after the
 *  migrated wallet's name in its own wallets folder and made it there,
 *  beside the wallet's folder (in it, for the wallet without a name): a
 *  node reaching that wallet by another path (its own wallets folder being
 *  elsewhere) finds the extra there, never in its own wallets folder. Of
 *  the places it may lie, the one holding the file or folder the record
 *  names comes first, then the one with the migration's note beside it. */
fs::path ExtraPathOf(const fs::path& wallet_path, const MigrationExtra& extra)
{
    fs::path wallet{wallet_path};
    if (!wallet.has_filename()) wallet = wallet.parent_path();
    const fs::path named{fs::path{extra.name}};
    std::vector<fs::path> places;
    if (const util::Result<fs::path> own{ResolveWalletPath(extra.name)}) places.push_back(*own);
    if (!named.is_absolute()) {
        for (const std::string_view suffix : EXTRA_SUFFIXES) {
            if (extra.name.ends_with(suffix)) {
                places.push_back(wallet.parent_path() /
                                 fs::path{fs::PathToUtf8(wallet.filename()) + std::string{suffix}});
            }
        }
        places.push_back(wallet / named.filename());
    }
    if (places.empty()) return named;
    const std::optional<compat::FileIdentity> file{IdentityOfExtra(extra)};
    const std::optional<compat::FileIdentity> folder{
        extra.folder_device == 0 && extra.folder_inode == 0
            ? std::nullopt
            : std::optional<compat::FileIdentity>{
                  compat::FileIdentity{extra.folder_device, extra.folder_inode}}};
    for (const fs::path& place : places) {
        if (file && compat::IdentityOfEntry(fs::PathToUtf8(place / WALLET_FILE_NAME)) == file) return place;
        if (folder && compat::IdentityOfEntry(fs::PathToUtf8(place)) == folder) return place;
    }
    std::error_code ec;
    for (const fs::path& place : places) {
        if (fs::exists(fs::symlink_status(ExtraNoteOf(place), ec))) return place;
    }
    // Nothing of it is left: where the migration made it, beside the wallet.
    return places.size() > 1 ? places[1] : places.front();
}

/** The name by which this node reaches the extra wallet `extra` of the
 *  migration of the wallet at `wallet_path`: the recorded name where it
 *  leads there (the node that migrated), else the extra's path. */
std::string ExtraNameFor(const fs::path& wallet_path, const MigrationExtra& extra)
{
    const fs::path place{ExtraPathOf(wallet_path, extra)};
    const util::Result<fs::path> own{ResolveWalletPath(extra.name)};
    if (own && LeadToSameEntry(*own, place)) return extra.name;
    return fs::PathToUtf8(place);
}

/** The extras `extras` named as this node reaches them for the migration
 *  of the wallet at `wallet_path` (ExtraNameFor). */
std::vector<MigrationExtra> ExtrasAsReachedFrom(const fs::path& wallet_path,
                                                std::vector<MigrationExtra> extras)
{
    for (MigrationExtra& extra : extras)
        extra.name = ExtraNameFor(wallet_path, extra);
    return extras;
}

/** Unloads the wallet `context` has loaded from the extra wallet's file
 *  `file` while it is the file the migration made, and takes the extra's
 *  name off the start-up list. */
void PutExtraOutOfUse(const MigrationExtra& extra, const fs::path& file, WalletContext& context)
{
    const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
    if (!identity || compat::IdentityOfEntry(fs::PathToUtf8(file)) != identity) return;
    if (std::shared_ptr<CWallet> loaded = FindWalletLoadedAt(context, extra.name)) {
        LogAtInfo("Unloading wallet %s, begun by an interrupted migration\n", extra.name);
        if (DropLoadedWallet(context, loaded, /*load_on_start=*/false))
            WaitUntilWalletReleased(std::move(loaded));
    }
    std::vector<bilingual_str> warnings;
    if (context.chain) ApplyLoadOnStartup(*context.chain, extra.name, /*load_on_start=*/false, warnings);
}

/** What the file `file` of the extra wallet `extra` holds: read through
 *  the wallet `context` has loaded from it, if any, else opened. */
MadeFile ContentOfExtra(const MigrationExtra& extra, const fs::path& file, WalletContext* context)
{
    std::vector<MigrationExtra> ignored;
    if (context) {
        if (std::shared_ptr<CWallet> loaded = FindWalletLoadedAt(*context, extra.name))
            return ContentOf(loaded->Database(), ignored);
    }
    return Inspect(file, ignored);
}

//! The record's file beside the legacy file.
fs::path RecordFileOf(const fs::path& legacy_file) { return RecordNameOf(legacy_file); }

//! The record's file begins with these bytes, which no wallet file (a
//! legacy file or an SQLite database) begins with: a file under the
//! record's name without them is not a record, and is never replaced or
//! removed.
constexpr std::string_view RECORD_MAGIC{"\x7fwallet migration record\n"};
//! The format after the magic: the legacy file's identity, the backup's
//! temporary copy, being taken back, the extras, their start-up choice.
constexpr uint8_t RECORD_VERSION{3};
//! A record is small: a flag, two names and a path.
constexpr size_t RECORD_MAX_BYTES{1 << 16};

//! The random characters the record's temporary names end with (those of
//! ReplaceFileContents).
constexpr size_t RECORD_TEMPORARY_RANDOM{6};

//! The first bytes of the file at `file` (at most `count`); none when it is
//! no regular file that can be read.
std::optional<std::string> FirstBytesOf(const fs::path& file, size_t count)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    std::ifstream in{file, std::ios::binary};
    if (!in.is_open()) return std::nullopt;
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

/** What is under the record's name: nothing, a record (it begins with the
 *  record's magic), or a file that is not one (a user's wallet, say). */
enum class RecordEntry { Absent, Record, Foreign };

RecordEntry RecordEntryAt(const fs::path& record)
{
    std::error_code ec;
    if (fs::symlink_status(record, ec).type() == fs::file_type::not_found) return RecordEntry::Absent;
    const std::optional<std::string> first{FirstBytesOf(record, RECORD_MAGIC.size())};
    return first && *first == RECORD_MAGIC ? RecordEntry::Record : RecordEntry::Foreign;
}

std::optional<compat::FileIdentity> Recorded(uint64_t device, uint64_t inode)
{
    if (device == 0 && inode == 0) return std::nullopt;
    return compat::FileIdentity{device, inode};
}

/** Whether `entry` is a name BackupTemporaryName gives for `prefix`:
 *  ".<prefix>_<seconds>.legacy.bak.<16 hex digits>.tmp". */
bool IsBackupTemporaryOf(const std::string& entry, const std::string& prefix)
{
    const std::optional<MigrationOwnName> own{MigrationOwnNameOf(entry)};
    return own && own->kind == MigrationFileKind::BackupTemporary && own->after == prefix;
}

//! The entries of `directory` whose names `pick` accepts.
std::vector<fs::path> EntriesOf(const fs::path& directory,
                                const std::function<bool(const std::string&)>& pick)
{
    std::vector<fs::path> picked;
    std::error_code ec;
    for (fs::directory_iterator it{directory, ec}, end; !ec && it != end; it.increment(ec)) {
        // A name that is not text is none a migration gives.
        const std::optional<std::string> name{fs::PathText(it->path().filename())};
        if (name && pick(*name)) picked.push_back(it->path());
    }
    return picked;
}

/** Removes the regular file at `file` when it is the file of `identity`
 *  and nobody holds its lock (a copy still being made is locked by its
 *  maker). */
void RemoveIfUnlocked(const fs::path& file, const compat::FileIdentity& identity)
{
    if (compat::IdentityOfEntry(fs::PathToUtf8(file)) != identity) return;
    const int fd{compat::OpenFileForLock(fs::PathToUtf8(file))};
    if (fd < 0) return;
    if (compat::IdentityOfDescriptor(fd) == identity && compat::TryLockFile(fd) &&
        compat::RemoveIfOpenAs(fs::PathToUtf8(file), fd)) {
        LogAtInfo("Removed %s, left by an interrupted migration\n", fs::PathToUtf8(file));
        CommitDirectory(file.parent_path());
    }
    compat::CloseLockFile(fd);
}

/** The wallet's entry for the migration of `legacy_file`: the wallet path
 *  `wallet_path` when the caller gives it, else the folder of a wallet
 *  folder's legacy file, or the single-file wallet's own path. */
fs::path WalletEntryOf(const fs::path& legacy_file, const fs::path& wallet_path)
{
    fs::path entry{wallet_path.empty() ? legacy_file : wallet_path};
    if (!entry.has_filename()) entry = entry.parent_path();
    if (wallet_path.empty() && entry.filename() == fs::path{WALLET_FILE_NAME}) entry = entry.parent_path();
    return entry;
}

/** The folders a backup the migration of the wallet at `entry`
 *  (WalletEntryOf) made may lie in: the one beside the wallet's folder
 *  (the folder the record was written in, or its parent), where a
 *  migration in the node whose wallets folder holds the wallet made it, as
 *  this caller reaches it now (another node's wallets folder reached by
 *  the wallet's path, or one moved while the node was stopped); the
 *  wallet's folder itself (the wallet without a name makes it there); and
 *  this node's wallets folder. Each also as its links resolve. Never the
 *  folder the record names by its path: a record copied with its wallet
 *  names the folder it was written in, another node's, whose files this
 *  node must not touch; the same name is looked for in these folders. */
std::vector<fs::path> BackupFoldersOf(const fs::path& entry)
{
    std::vector<fs::path> folders;
    const auto add{[&](const fs::path& folder) {
        if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
        folders.push_back(folder);
    }};
    std::error_code ec;
    const fs::path resolved{fs::weakly_canonical(entry, ec)};
    for (const fs::path& place : {entry, ec ? entry : resolved}) {
        add(place.parent_path());
        add(place);
    }
    try {
        add(ResolveWalletDir());
    } catch (const std::exception&) {
        // No wallets folder to look in besides the others.
    }
    return folders;
}

/** Whether `file` names a backup's temporary copy of the migration of the
 *  wallet at `entry`: the shape BackupTemporaryName gives, after the
 *  prefix that wallet's migration gives its backups (its entry's last
 *  component, as given or as its links resolve, or the one of the wallet
 *  without a name). */
bool IsBackupTemporaryFor(const fs::path& file, const fs::path& entry)
{
    const std::string name{fs::PathToUtf8(file.filename())};
    std::error_code ec;
    const fs::path resolved{fs::weakly_canonical(entry, ec)};
    for (const fs::path& place : {entry, ec ? entry : resolved}) {
        if (IsBackupTemporaryOf(name, fs::PathToUtf8(place.filename()))) return true;
    }
    return IsBackupTemporaryOf(name, MIGRATION_DEFAULT_PREFIX);
}

/** Removes the backup's temporary copy the record `record` of the
 *  migration of `legacy_file` names (the wallet at `wallet_path` when
 *  given), judged as a leftover of the copy is: its temporary name, the
 *  identity the record gives and no lock held on it. It is looked for
 *  under that name in each folder a backup of that migration may lie in
 *  (BackupFoldersOf), so that whoever ends the record, by the wallet's
 *  name or by its path, from any node, finds it. Nothing else is touched.
 *  Whether none of it is left: false while a file of that identity is
 *  still under that name (a copy being made holds it, or it could not be
 *  removed), and the record, the one thing naming it, must stay. */
bool RemoveRecordedBackupTemporary(const MigrationRecord& record, const fs::path& legacy_file,
                                   const fs::path& wallet_path)
{
    const std::optional<compat::FileIdentity> identity{Recorded(record.backup.device, record.backup.inode)};
    if (record.backup_temporary.empty() || !identity) return true;
    const fs::path entry{WalletEntryOf(legacy_file, wallet_path)};
    const fs::path named{fs::path{record.backup_temporary}.filename()};
    if (!IsBackupTemporaryFor(named, entry)) return true;
    bool left{false};
    for (const fs::path& folder : BackupFoldersOf(entry)) {
        const fs::path temporary{folder / named};
        RemoveIfUnlocked(temporary, *identity);
        if (compat::IdentityOfEntry(fs::PathToUtf8(temporary)) == identity) {
            LogAtWarning(
                "Not removing %s, left by an interrupted migration: in use, or it cannot be removed; "
                "its migration's record is kept\n",
                fs::PathToUtf8(temporary));
            left = true;
        }
    }
    return !left;
}

/** Where the files of a migration of the wallet at a wallet path lie: the
 *  new database, the legacy file (a wallet folder's legacy file lies aside
 *  within it; a single-file wallet's beside the folder the migration made
 *  in its place) and that folder (none for a wallet folder). */
struct LegacyPlace
{
    fs::path made;
    fs::path legacy;
    fs::path folder;
};

/** The place of the wallet `name`; with `held`, the folder its path reached
 *  (held by the caller), a wallet folder's files are reached through that
 *  folder, whatever a link on the path names by now. */
std::optional<LegacyPlace> PlaceOf(const std::string& name, const compat::HeldFolder* held = nullptr)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return std::nullopt;
    const std::optional<std::string> through{held && held->IsOpen() ? held->PathThroughDescriptor()
                                                                    : std::nullopt};
    const fs::path base{through ? fs::path{*through} : *path};
    LegacyPlace place{base / WALLET_FILE_NAME, base / WALLET_FILE_NAME, {}};
    std::error_code ec;
    if (!fs::exists(AsideFileOf(place.legacy), ec) && !fs::exists(RecordFileOf(place.legacy), ec)) {
        place.legacy = *path;
        place.folder = *path;
    }
    return place;
}

//! Whether the database of the wallet `name` is held by another process's
//! lock now (another node has that wallet loaded). The probe's lock belongs
//! to its own open file description, so closing it drops no lock this node
//! holds on the file.
bool DatabaseHeldElsewhere(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) return false;
    const int fd{compat::OpenFileForLock(fs::PathToUtf8(SQLiteFilePath(*path)))};
    if (fd < 0) return false;
    const bool held{!compat::TryLockFileRecords(fd) && compat::IsLockConflict(errno)};
    compat::CloseLockFile(fd);
    return held;
}

/** Erases the migration's mark from the extra wallet `name` of a migration
 *  that has committed, so that it loads as a wallet of its own. Whether it
 *  carries no mark now. */
bool EraseExtraMark(const std::string& name)
{
    const std::unique_ptr<WalletDatabase> database{OpenExistingSQLite(name)};
    if (database && EraseMigrationMark(*database->NewBatch())) return true;
    LogAtWarning("Failed to erase the migration's mark from wallet %s\n", name);
    return false;
}

/** Whether `name` is in the settings file's list of wallets loaded at
 *  start-up. */
bool ListedForStartup(interfaces::Chain& chain, const std::string& name)
{
    const UniValue setting{chain.getStoredSetting("wallet")};
    if (!setting.is_array()) return false;
    for (const UniValue& entry : setting.element_values()) {
        if (entry.is_string() && entry.get_str() == name) return true;
    }
    return false;
}

//! Whether the wallet `name` lies in this node's wallets folder.
bool InOwnWalletsFolder(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) return false;
    const fs::path folder{path->has_filename() ? path->parent_path() : path->parent_path().parent_path()};
    std::error_code ec;
    return fs::equivalent(folder, ResolveWalletDir(), ec) && !ec;
}

/** Takes the extra wallets of identity `loaded` (loaded now) out of the
 *  record of the committed migration beside `legacy`: the record names only
 *  the extras still to load, and goes once none is left (their notes go
 *  with them). An extra without a recorded identity (a record of an
 *  earlier build) cannot be told when it loads, and goes with the first
 *  one settled. Whether the record is gone. */
bool SettleExtrasInRecord(const fs::path& legacy, const std::vector<compat::FileIdentity>& loaded,
                          const fs::path& wallet_path)
{
    const std::optional<MigrationRecord> stored{ReadMigrationRecord(legacy)};
    if (!stored) return true;
    std::vector<MigrationExtra> left;
    for (const MigrationExtra& extra : stored->extras) {
        const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
        if (identity && std::find(loaded.begin(), loaded.end(), *identity) == loaded.end())
            left.push_back(extra);
    }
    if (left.empty()) return RemoveMigrationRecord(legacy, wallet_path);
    if (left.size() == stored->extras.size() && stored->completed) return false;
    for (const MigrationExtra& extra : stored->extras) {
        const bool kept{std::any_of(left.begin(), left.end(), [&](const MigrationExtra& e) {
            return e.device == extra.device && e.inode == extra.inode;
        })};
        if (!kept) RemoveExtraNote(ExtraPathOf(wallet_path, extra), stored->legacy);
    }
    MigrationRecord kept{*stored};
    kept.extras = std::move(left);
    kept.completed = true;
    if (!WriteMigrationRecord(legacy, kept))
        LogAtWarning("Failed to rewrite %s\n", fs::PathToUtf8(RecordFileOf(legacy)));
    return false;
}

/** The identity a migration made the file of the wallet at the name
 *  `extra` with (MigrationMadeAs), read from the wallet `context` has
 *  loaded there, else from its file; none when there is no such wallet. */
std::optional<compat::FileIdentity> MadeAsAt(WalletContext& context, const std::string& extra)
{
    if (const std::shared_ptr<CWallet> loaded{FindWalletLoadedAt(context, extra)})
        return MigrationMadeAs(loaded->Database());
    std::error_code ec;
    const util::Result<fs::path> path{ResolveWalletPath(extra)};
    if (!path || !fs::is_regular_file(fs::symlink_status(*path / WALLET_FILE_NAME, ec))) return std::nullopt;
    const std::unique_ptr<WalletDatabase> database{OpenExistingSQLite(extra)};
    return database ? MigrationMadeAs(*database) : std::nullopt;
}

/** What the completion of the migration of `name` tells of its extra
 *  wallet `extra`, whose folder is not where the migration made it: what
 *  is at `path` now (nothing, a copy of the migration's, or a wallet that
 *  is not the migration's), and the ways out, the hand way (the record
 *  `record_file` removed) included. */
std::string ExtraFolderAway(const std::string& name, const std::string& extra, const fs::path& path,
                            const fs::path& record_file, bool copy_there)
{
    std::error_code ec;
    const std::string record{fs::PathToUtf8(record_file)};
    if (copy_there) {
        return tinyformat::FormatToString(
            " Wallet %s was not loaded: its folder %s is a copy of the one the migration made. The "
            "migration's record stays, and so do the blocks its wallets need (kept from pruning), until it "
            "loads: load it with loadwallet \"%s\" (its load ends its part of the record of %s).",
            extra, fs::PathToUtf8(path), extra, WalletPhrase(name));
    }
    if (fs::exists(fs::symlink_status(path, ec))) {
        return tinyformat::FormatToString(
            " Wallet %s was not loaded: its folder %s is not the one the migration made, and what is there "
            "now is not the migration's wallet (created, restored or put there since, say). The migration's "
            "record stays, and so do the blocks its wallets need (kept from pruning): move what is there "
            "away and put the migration's folder back, then load it with loadwallet \"%s\" (its load ends "
            "its part of the record of %s); or, if the migration's folder is gone for good, remove the "
            "record %s by hand, which ends the hold.",
            extra, fs::PathToUtf8(path), extra, WalletPhrase(name), record);
    }
    return tinyformat::FormatToString(
        " Wallet %s was not loaded: its folder %s is not the one the migration made (moved away or "
        "replaced, say). The migration's record stays, and so do the blocks its wallets need (kept from "
        "pruning): put its folder back, then load it with loadwallet \"%s\" (its load ends its part of "
        "the record of %s). If that folder is gone for good, remove the record %s by hand, which ends the "
        "hold.",
        extra, fs::PathToUtf8(path), extra, WalletPhrase(name), record);
}

/** Completes a migration of `name` (the wallet at `wallet_path`) killed
 *  after its commit, before it was done with its record: each extra wallet
 *  of the record (named as this node reaches it) that is still the file
 *  the migration made loses the migration's mark; a warning names those the
 *  node stopped before loading and how to load them, and ends with
 *  `kept_aside` (what is told of a file left aside that is not known to be
 *  the migration's); the record and the extras' notes go (the record stays
 *  for the next look while a mark could not be erased). An extra is put on
 *  the start-up list only where the migration would have put it: once it
 *  is loaded, and then only by a migration that loaded its wallets. One
 *  that never loaded here is not listed, as a start stops at a start-up
 *  wallet that fails to load (pruned blocks it needs, say), and it may be
 *  another node's to load. */
void CompleteCommittedMigration(const std::string& name, const fs::path& legacy, const fs::path& wallet_path,
                                const MigrationRecord& record, WalletContext& context,
                                std::vector<bilingual_str>* warnings, ExtrasToList* to_list,
                                const std::string& kept_aside = {})
{
    std::vector<std::string> extras;
    std::vector<std::string> held;
    // The extras loaded here: the record stops naming them.
    std::vector<compat::FileIdentity> loaded_here;
    // The extras whose folder is not the migration's, and what is told of
    // them.
    std::vector<std::string> away_names;
    std::string away;
    bool marks_erased{true};
    bool record_goes_with_extras{false};
    // The legacy file by the user's path: `legacy` may lead through the
    // caller's held folder, which is gone once the caller returns, while
    // the hold and the extras' loads look at the record later.
    const std::optional<LegacyPlace> shown_place{PlaceOf(name)};
    const fs::path shown_legacy{shown_place ? shown_place->legacy : legacy};
    for (const MigrationExtra& extra : record.extras) {
        if (std::find(extras.begin(), extras.end(), extra.name) != extras.end() ||
            std::find(held.begin(), held.end(), extra.name) != held.end() ||
            std::find(away_names.begin(), away_names.end(), extra.name) != away_names.end())
            continue;
        const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
        const util::Result<fs::path> path = ResolveWalletPath(extra.name);
        if (!identity || !path) continue;
        if (compat::IdentityOfEntry(fs::PathToUtf8(*path / WALLET_FILE_NAME)) != identity) {
            const bool copy_there{MadeAsAt(context, extra.name) == identity};
            // A copy of the migration's loaded here is that extra loaded.
            if (copy_there && FindWalletLoadedAt(context, extra.name)) {
                loaded_here.push_back(*identity);
                continue;
            }
            // Its folder moved away (or another put there): it is not
            // loaded, so the record keeps naming it and its blocks stay.
            away_names.push_back(extra.name);
            away += ExtraFolderAway(name, extra.name, *path, RecordFileOf(shown_legacy), copy_there);
            continue;
        }
        std::vector<bilingual_str> ignored;
        if (FindWalletLoadedAt(context, extra.name)) {
            loaded_here.push_back(*identity);
            // Loaded since the commit: its mark is gone (no load takes a
            // marked wallet), and it is not one the node stopped before.
            if (record.load_extras && context.chain)
                ApplyLoadOnStartup(*context.chain, extra.name, /*load_on_start=*/true, ignored);
            continue;
        }
        // A migration that loads its extra wallets lists each for start-up
        // only once its load succeeded: one listed already was loaded
        // before the node stopped, and is not named.
        const bool loaded_before{record.load_extras && context.chain &&
                                 ListedForStartup(*context.chain, extra.name)};
        if (!EraseExtraMark(extra.name)) {
            marks_erased = false;
            // Another node has it loaded: it is neither loaded nor listed
            // here, and the record stays until it is accounted for.
            if (DatabaseHeldElsewhere(extra.name)) {
                LogAtWarning(
                    "Wallet %s is loaded by another program or node: the migration's mark stays in it, "
                    "and so does the record of the migration of %s\n",
                    extra.name, WalletPhrase(name));
                held.push_back(extra.name);
                continue;
            }
        }
        if (!loaded_before) extras.push_back(extra.name);
    }
    std::string after{away};
    for (const std::string& extra : held) {
        after += tinyformat::FormatToString(
            " Wallet %s is loaded by another program or node, so it was not loaded here and is not listed "
            "for "
            "start-up, and the migration's record stays: once that program or node has unloaded it, load it "
            "with loadwallet \"%s\" (the record goes at the next load of %s).",
            extra, extra, WalletPhrase(name));
    }
    after += kept_aside;
    if (!extras.empty() || !after.empty()) {
        std::string names;
        for (const std::string& extra : extras)
            names += (names.empty() ? "" : ", ") + extra;
        // Listed only by a caller that lists them once its load succeeded,
        // and only by a node whose wallets folder holds them, as the node
        // that migrated lists them: another node reaching them by path
        // would stop its own starts at them while the first one has them
        // loaded.
        const bool listed{record.load_extras && context.chain && to_list && warnings &&
                          std::all_of(extras.begin(), extras.end(), InOwnWalletsFolder)};
        const auto stopped{[&](bool listing) {
            return extras.empty()
                       ? tinyformat::FormatToString("Migration of %s had completed.", WalletPhrase(name))
                       : tinyformat::FormatToString(
                             "Migration of %s had completed, but the node stopped before its wallets %s "
                             "were loaded%s. Load them with loadwallet.",
                             WalletPhrase(name), names, listing ? "; they are listed for start-up now" : "");
        }};
        // Not loaded by this load: the record keeps naming them.
        if (!listed && !extras.empty()) {
            after =
                tinyformat::FormatToString(
                    " The migration's record stays, and so do the blocks its wallets need (kept from "
                    "pruning), until each of %s is loaded%s: the load of each ends its part of the record.",
                    names,
                    InOwnWalletsFolder(extras.front()) ? ""
                                                       : " (by the node whose wallets folder holds it)") +
                after;
        }
        const bilingual_str warning{BilingualFromText(stopped(listed && !extras.empty()) + after)};
        if (listed && !extras.empty()) {
            to_list->names = extras;
            to_list->warning = warnings->size();
            to_list->unlisted = BilingualFromText(stopped(false) + after);
            to_list->migrated = WalletPhrase(name);
            to_list->after = after;
            // The record goes only once every extra loaded (each load
            // takes its own out of it): until then it keeps their blocks,
            // and the next load of the wallet loads those that did not.
            if (marks_erased) {
                to_list->record_legacy = shown_legacy;
                to_list->record_wallet_path = wallet_path;
                record_goes_with_extras = true;
            }
        }
        // Told once: a caller given the warning reports it (the start-up's
        // report logs it too).
        if (warnings) {
            warnings->push_back(warning);
        } else {
            LogAtWarning("%s\n", warning.untranslated);
        }
    }
    // The record names only the extras still to load, and goes once every
    // one is loaded: until then the blocks they need stay.
    if (!record_goes_with_extras && SettleExtrasInRecord(legacy, loaded_here, wallet_path)) {
        RecheckWaitingMigrations(context);
        return;
    }
    if (record_goes_with_extras) SettleExtrasInRecord(legacy, loaded_here, wallet_path);
    // The record stays (an extra not loaded here, held by another node, its
    // folder away): so do the blocks its wallets need, until it goes.
    HoldForWaitingMigration(context, name, shown_legacy, /*before_commit=*/false);
}

//! Whether the regular files `a` and `b` hold the same bytes.
bool SameBytes(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    const uintmax_t size{fs::file_size(a, ec)};
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::ifstream in_a{a, std::ios::binary};
    std::ifstream in_b{b, std::ios::binary};
    if (!in_a || !in_b) return false;
    std::string chunk_a(1 << 16, '\0');
    std::string chunk_b(1 << 16, '\0');
    while (true) {
        in_a.read(chunk_a.data(), static_cast<std::streamsize>(chunk_a.size()));
        in_b.read(chunk_b.data(), static_cast<std::streamsize>(chunk_b.size()));
        if (in_a.gcount() != in_b.gcount() || in_a.bad() || in_b.bad()) return false;
        const size_t got{static_cast<size_t>(in_a.gcount())};
        if (chunk_a.compare(0, got, chunk_b, 0, got) != 0) return false;
        if (got < chunk_a.size()) return in_a.eof() && in_b.eof();
    }
}

/** Whether a backup the migration of `record` made (a "*.legacy.bak" in
 *  the folder it made its backup in) holds the bytes of `aside`: only
 *  then does removing that file lose nothing. A file copied in place over
 *  it keeps its identity, so only its bytes tell it from the legacy file. */
bool ABackupHoldsTheBytesOf(const fs::path& aside, const MigrationRecord& record, const fs::path& wallet_path)
{
    if (record.backup_temporary.empty()) return false;
    // The record names the folder by the path it had then: a folder moved
    // since (while the node was stopped) has it beside the wallet's folder
    // now, or at this node's wallets folder. Only the bytes tell, wherever
    // it is looked for.
    for (const fs::path& folder : BackupFoldersOf(WalletEntryOf(aside, wallet_path))) {
        std::error_code ec;
        for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
            const fs::path& entry{it->path()};
            if (!fs::PathText(entry.filename()).value_or("").ends_with(MIGRATION_BACKUP_SUFFIX)) continue;
            std::error_code status_ec;
            if (!fs::is_regular_file(fs::symlink_status(entry, status_ec))) continue;
            if (SameBytes(aside, entry)) return true;
        }
    }
    return false;
}

/** Removes the legacy file a committed migration of `name` set aside, as
 *  the migration does once it is done: only while it is the file the
 *  record says it set aside (a migration moves the legacy file under the
 *  aside name, so its identity stays), `lock` holds it and a backup the
 *  migration made holds its bytes (a copy made in place over it keeps the
 *  identity, and is the user's). It goes before
 *  the record, which is what tells it apart. What the completion's text
 *  says of a file kept (nothing when it went). */
std::string RemoveCommittedAside(const std::string& name, const fs::path& aside, const fs::path& shown_aside,
                                 const MigrationRecord& record, const MigrationLock& lock,
                                 const fs::path& wallet_path)
{
    const std::optional<compat::FileIdentity> set_aside{Recorded(record.legacy.device, record.legacy.inode)};
    const bool the_set_aside_file{set_aside && lock.Names(aside) && lock.Identity() == set_aside};
    if (the_set_aside_file && ABackupHoldsTheBytesOf(aside, record, wallet_path) &&
        lock.RemoveIfLocked(aside)) {
        CommitDirectory(aside.parent_path());
        LogAtInfo("Removed %s, the legacy file the completed migration of %s had set aside (its backup "
                  "keeps the legacy wallet)\n",
                  fs::PathToUtf8(shown_aside), WalletPhrase(name));
        return {};
    }
    // No backup is known to hold what is there: it may be the one copy of a
    // legacy wallet's keys, so the text never offers its removal.
    if (the_set_aside_file) {
        return tinyformat::FormatToString(
            " The file %s was kept: no backup that migration made holds its bytes (a backup was moved, "
            "changed or removed, or a file was copied over this one since), so it may be the only copy of "
            "a legacy wallet. Keep it: move it out of the wallet's folder only to keep it elsewhere.",
            fs::PathToUtf8(shown_aside));
    }
    return tinyformat::FormatToString(
        " The file %s was kept: it is not known to be the legacy file that migration set aside, and it may "
        "be a legacy wallet of yours. Look at it before you move it out of the wallet's folder.",
        fs::PathToUtf8(shown_aside));
}

/** What the completion's text says of the file at the aside name
 *  `shown_aside` that is no legacy wallet file: it is kept. */
std::string ForeignFileAtAsideName(const fs::path& shown_aside)
{
    return tinyformat::FormatToString(
        " The file %s was kept: it is no legacy wallet file (another program's file, say), so it is not the "
        "legacy file that migration set aside under that name. Look at it, then move it out of the "
        "wallet's folder.",
        fs::PathToUtf8(shown_aside));
}

} // namespace

void KeepInRecord(const fs::path& legacy_file, const MigrationRecord& record,
                  const std::vector<MigrationExtra>& left, const fs::path& wallet_path)
{
    if (left.empty()) {
        RemoveMigrationRecord(legacy_file, wallet_path);
        return;
    }
    if (left.size() == record.extras.size()) return;
    // The notes of the extra wallets settled go before the record stops
    // naming them.
    for (const MigrationExtra& extra : record.extras) {
        const bool kept{std::any_of(left.begin(), left.end(),
                                    [&](const MigrationExtra& e) { return e.name == extra.name; })};
        if (kept) continue;
        if (const util::Result<fs::path> path{ResolveWalletPath(extra.name)})
            RemoveExtraNote(*path, record.legacy);
    }
    MigrationRecord kept{record};
    kept.extras = left;
    WriteMigrationRecord(legacy_file, kept);
}

bool WriteMigrationRecord(const fs::path& legacy_file, const MigrationRecord& record)
{
    std::vector<StoredExtra> stored;
    for (const MigrationExtra& extra : record.extras)
        stored.emplace_back(extra.name, std::pair{extra.device, extra.inode});
    DataStream stream;
    stream << RECORD_VERSION << record.legacy.device << record.legacy.inode << record.backup_temporary
           << record.backup.device << record.backup.inode << uint8_t{record.undoing ? uint8_t{1} : uint8_t{0}}
           << stored << uint8_t{record.load_extras ? uint8_t{1} : uint8_t{0}};
    // The extra wallets' folders last: a record written before they were
    // kept reads as one that recorded none.
    std::vector<StoredExtra> folders;
    for (const MigrationExtra& extra : record.extras)
        folders.emplace_back(extra.name, std::pair{extra.folder_device, extra.folder_inode});
    stream << folders;
    // The commit's phase after them, for the same reason; a record of an
    // earlier build rewritten keeps saying nothing of it.
    if (record.committing || record.completed) {
        stream << uint8_t{record.committing.value_or(true) ? uint8_t{1} : uint8_t{0}};
    }
    // The completion's mark after them, for the same reason.
    if (record.completed) stream << uint8_t{1};
    const std::string bytes{std::string{RECORD_MAGIC} +
                            std::string{reinterpret_cast<const char*>(stream.data()), stream.size()}};
    const fs::path file{RecordFileOf(legacy_file)};
    // A record replaces only a record; the first one is made exclusively,
    // never over a file someone else put under its name.
    constexpr unsigned OWNER_READ_WRITE{0600};
    bool written{false};
    switch (RecordEntryAt(file)) {
    case RecordEntry::Record:
        written = WriteWholeFile(file, bytes);
        break;
    case RecordEntry::Absent:
        written = compat::CreateFileContentsExclusively(fs::PathToUtf8(file), bytes, OWNER_READ_WRITE);
        break;
    case RecordEntry::Foreign:
        LogAtWarning("Not writing the migration record %s: a file that is not one is there\n",
                     fs::PathToUtf8(file));
        return false;
    }
    if (written) return true;
    LogAtWarning("Failed to write the migration record %s\n", fs::PathToUtf8(file));
    return false;
}

util::Result<void> BeginMigrationRecord(const fs::path& legacy_file, const compat::FileIdentity& legacy,
                                        const std::string& backup_temporary,
                                        const compat::FileIdentity& backup, const fs::path& shown_file)
{
    const fs::path file{RecordFileOf(legacy_file)};
    const fs::path shown{RecordFileOf(shown_file.empty() ? legacy_file : shown_file)};
    if (RecordEntryAt(file) == RecordEntry::Foreign) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: The file %s is in the way of the migration, which keeps its record under that name; "
            "it is no record of a migration and is left as it is, and nothing was changed. Move that file "
            "out of the wallets directory (or rename it), then migrate again.",
            fs::PathToUtf8(shown)))};
    }
    // A record of a migration taken back earlier lists only wallets that
    // are gone by now (the undo and the check of what it left ran first);
    // the backup copy it names goes before it is replaced, as it would
    // before its removal.
    if (const std::optional<MigrationRecord> earlier{ReadMigrationRecord(legacy_file)};
        earlier && !RemoveRecordedBackupTemporary(*earlier, legacy_file, {})) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: The backup copy %s that an interrupted migration left could not be removed (in use?); "
            "its record %s is kept, and nothing was changed. Migrate again later.",
            earlier->backup_temporary, fs::PathToUtf8(shown)))};
    }
    MigrationRecord record;
    record.legacy = legacy;
    record.backup_temporary = backup_temporary;
    record.backup = backup;
    if (!WriteMigrationRecord(legacy_file, record)) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to write the migration record %s; nothing was changed", fs::PathToUtf8(shown)))};
    }
    return {};
}

std::optional<MigrationRecord> ReadMigrationRecord(const fs::path& legacy_file)
{
    const fs::path file{RecordFileOf(legacy_file)};
    if (RecordEntryAt(file) != RecordEntry::Record) return std::nullopt;
    const auto [read, bytes] = ReadWholeFile(file, RECORD_MAX_BYTES);
    if (!read || !bytes.starts_with(RECORD_MAGIC)) return std::nullopt;
    try {
        DataStream stream{std::span{reinterpret_cast<const std::byte*>(bytes.data()) + RECORD_MAGIC.size(),
                                    bytes.size() - RECORD_MAGIC.size()}};
        uint8_t version;
        uint8_t undoing;
        uint8_t load_extras;
        MigrationRecord record;
        std::vector<StoredExtra> stored;
        stream >> version;
        if (version != RECORD_VERSION) return std::nullopt;
        stream >> record.legacy.device >> record.legacy.inode >> record.backup_temporary >>
            record.backup.device >> record.backup.inode >> undoing >> stored >> load_extras;
        record.undoing = undoing != 0;
        record.load_extras = load_extras != 0;
        std::vector<StoredExtra> folders;
        if (!stream.empty()) stream >> folders;
        record.committing = std::nullopt;
        if (!stream.empty()) {
            uint8_t committing;
            stream >> committing;
            record.committing = committing != 0;
        }
        if (!stream.empty()) {
            uint8_t completed;
            stream >> completed;
            record.completed = completed != 0;
        }
        for (size_t i{0}; i < stored.size(); ++i) {
            const auto& [name, identity] = stored[i];
            MigrationExtra extra{name, identity.first, identity.second};
            if (i < folders.size() && folders[i].first == name) {
                extra.folder_device = folders[i].second.first;
                extra.folder_inode = folders[i].second.second;
            }
            record.extras.push_back(std::move(extra));
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RecordWaitsForCompletion(const MigrationRecord& record)
{
    return !record.undoing && record.committing.value_or(true) && !record.extras.empty();
}

std::optional<fs::path> CommittedMigrationAwaitingCompletion(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return std::nullopt;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    if (!record || !RecordWaitsForCompletion(*record)) return std::nullopt;
    std::vector<MigrationExtra> ignored;
    if (Inspect(place->made, ignored) != MadeFile::Complete) return std::nullopt;
    return place->legacy;
}

bool RecordWaitsForTakeBack(const MigrationRecord& record, const fs::path& legacy_file)
{
    if (!record.undoing) return !record.committing.value_or(true);
    // A take-back that put the legacy file back is done: what its record
    // still lists are extras it could not remove, which read no blocks for
    // the legacy wallet.
    std::error_code ec;
    return fs::symlink_status(AsideFileOf(legacy_file), ec).type() != fs::file_type::not_found;
}

std::optional<fs::path> InterruptedMigrationAwaitingTakeBack(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return std::nullopt;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    if (!record) return std::nullopt;
    if (RecordWaitsForTakeBack(*record, place->legacy)) return place->legacy;
    // The record says "committing" just before the committing transaction:
    // a kill within it leaves the legacy file aside and a new database that
    // still carries the mark the commit erases (its journal played back at
    // its next open). That migration never committed, and its take-back
    // gives the legacy wallet back.
    std::error_code ec;
    if (record->undoing || !fs::is_regular_file(fs::symlink_status(AsideFileOf(place->legacy), ec)))
        return std::nullopt;
    std::vector<MigrationExtra> ignored;
    if (Inspect(place->made, ignored) == MadeFile::Complete) return std::nullopt;
    return place->legacy;
}

bool MarkMigrationCommitting(const fs::path& legacy_file)
{
    std::optional<MigrationRecord> record{ReadMigrationRecord(legacy_file)};
    if (!record) return false;
    record->committing = true;
    return WriteMigrationRecord(legacy_file, *record);
}

bool MarkMigrationUndoing(const fs::path& legacy_file)
{
    MigrationRecord record{ReadMigrationRecord(legacy_file).value_or(MigrationRecord{})};
    record.undoing = true;
    return WriteMigrationRecord(legacy_file, record);
}

bool RemoveMigrationRecord(const fs::path& legacy_file, const fs::path& wallet_path)
{
    const fs::path record{RecordFileOf(legacy_file)};
    // Only a record is removed: a file of another kind under its name is
    // someone else's.
    if (RecordEntryAt(record) != RecordEntry::Record) return true;
    const std::optional<MigrationRecord> ended{ReadMigrationRecord(legacy_file)};
    // The backup's temporary copy goes first (a full copy of the legacy
    // wallet, keys included): once the record is gone, nothing names it as
    // the migration's any more, and it would stay for good.
    if (ended && !RemoveRecordedBackupTemporary(*ended, legacy_file, wallet_path)) return false;
    // The notes beside the extra wallets' folders go next: a note left
    // without its record would name a migration that is over.
    if (ended) {
        for (const MigrationExtra& extra : ended->extras) {
            if (!wallet_path.empty()) {
                RemoveExtraNote(ExtraPathOf(wallet_path, extra), ended->legacy);
            } else if (const util::Result<fs::path> path{ResolveWalletPath(extra.name)}) {
                RemoveExtraNote(*path, ended->legacy);
            }
        }
    }
    std::error_code ec;
    if (!fs::remove(record, ec) && ec) {
        LogAtWarning("Failed to remove %s: %s\n", fs::PathToUtf8(record), ec.message());
        return false;
    }
    CommitDirectory(record.parent_path());
    return true;
}

std::vector<MigrationExtra> RemoveBegunExtras(const std::vector<MigrationExtra>& extras, WalletContext* context)
{
    std::vector<MigrationExtra> left;
    std::set<std::string> seen;
    for (const MigrationExtra& extra : extras) {
        if (!seen.insert(extra.name).second) continue;
        const util::Result<fs::path> path = ResolveWalletPath(extra.name);
        if (!path) continue;
        const fs::path file{*path / WALLET_FILE_NAME};
        std::error_code ec;
        // The migration made its extra's folder under the name itself: a
        // link there now leads elsewhere (into another node's wallets
        // folder, say), where the take-back removes nothing, whatever it
        // finds. Settled once: the entry goes with the record.
        if (fs::is_symlink(fs::symlink_status(*path, ec))) {
            LogAtWarning(
                "Not removing wallet %s, begun by an interrupted migration: %s is a link (to %s), and "
                "what it leads to is kept\n",
                extra.name, fs::PathToUtf8(*path), fs::PathToUtf8(fs::read_symlink(*path, ec)));
            continue;
        }
        // No load, creation or restore of the name runs meanwhile in this
        // node.
        const LoadingNameClaim claim{extra.name};
        if (!claim.Held()) {
            LogAtWarning("Not removing wallet %s, begun by an interrupted migration: it is in use\n",
                         extra.name);
            left.push_back(extra);
            continue;
        }
        const std::optional<compat::FileIdentity> folder_made{
            extra.folder_device == 0 && extra.folder_inode == 0
                ? std::nullopt
                : std::optional<compat::FileIdentity>{
                      compat::FileIdentity{extra.folder_device, extra.folder_inode}}};
        // A copy of the migration's folder made with hard links since holds
        // the empty file it began as a second name, in a folder of the
        // copy's own: that file is the migration's too.
        const bool own_folder{folder_made && (compat::IdentityOfEntry(fs::PathToUtf8(*path)) == folder_made ||
                                              IsEmptyFileOfTwoNames(file))};
        if (!IdentityOfExtra(extra) && fs::exists(fs::symlink_status(file, ec)) &&
            !(own_folder && IsEmptyOrAbsent(file))) {
            // The migration records a file's identity before writing to it,
            // and its folder's before making it: a file it never recorded,
            // even an empty one, outside the folder it recorded (another
            // node's leftover in a folder exchanged in at the name, say) may
            // be anyone's, and its folder with it. That is settled once; the
            // entry goes with the record.
            LogAtWarning("Not removing %s nor its folder %s: the interrupted migration that began wallet %s "
                         "never recorded that file as its own; it is kept\n",
                         fs::PathToUtf8(file), fs::PathToUtf8(*path), extra.name);
            continue;
        }
        // The identity tells which file it is, not that its content is
        // still the migration's: another caller may have made a wallet in
        // that very file since (a creation reuses an empty file).
        const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
        // A copy made in place over the migration's file keeps its identity:
        // only the content tells that it holds someone else's bytes.
        if (identity && compat::IdentityOfEntry(fs::PathToUtf8(file)) == identity &&
            fs::is_regular_file(fs::symlink_status(file, ec)) && !HoldsOnlyWhatAMigrationWrites(file)) {
            // Settled once: the entry goes with the record.
            LogAtWarning("Not removing %s: it holds a file the interrupted migration that began wallet %s "
                         "did not make (it is no wallet database as a migration writes it); it is kept\n",
                         fs::PathToUtf8(file), extra.name);
            continue;
        }
        // One that cannot be read here (another process holds it, say) is
        // left to the removal, which never takes a file in use.
        if (identity && compat::IdentityOfEntry(fs::PathToUtf8(file)) == identity &&
            ContentOfExtra(extra, file, context) == MadeFile::Complete) {
            // Settled once: the entry goes with the record.
            LogAtWarning("Not removing %s: it holds a wallet the interrupted migration that began wallet %s "
                         "did not make; it is kept\n",
                         fs::PathToUtf8(file), extra.name);
            continue;
        }
        // A file that is no longer the one the migration made (the user
        // removed it and made a wallet of their own under the name, say) is
        // not its own: kept, and settled once, as the entry goes with the
        // record.
        if (identity && fs::exists(file, ec) && compat::IdentityOfEntry(fs::PathToUtf8(file)) != identity) {
            LogAtWarning("Not removing %s: it is not the file the interrupted migration that began wallet %s "
                         "made; it is kept\n",
                         fs::PathToUtf8(file), extra.name);
            continue;
        }
        if (context) PutExtraOutOfUse(extra, file, *context);
        if (!RemoveMade(file, identity, *path)) left.push_back(extra);
    }
    return left;
}

bool PutLegacyFileBack(const fs::path& aside, const fs::path& legacy, const fs::path& folder)
{
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
        CommitDirectory(folder.parent_path());
    }
    if (!folder.empty() && fs::exists(folder, ec)) {
        LogAtWarning("Not moving %s back: %s is taken\n", fs::PathToUtf8(aside), fs::PathToUtf8(legacy));
        return false;
    }
    if (!compat::MoveFileExclusively(fs::PathToUtf8(aside), fs::PathToUtf8(legacy))) {
        LogAtWarning("Not moving %s back to %s: the name is taken\n", fs::PathToUtf8(aside),
                     fs::PathToUtf8(legacy));
        return false;
    }
    CommitDirectory(legacy.parent_path());
    return true;
}

MigrationLock::MigrationLock(const fs::path& file) : m_fd{compat::OpenFileForLock(fs::PathToUtf8(file))}
{
    if (m_fd < 0) return;
    // Another caller's look at the file (whether a migration holds it)
    // takes a shared lock for the span of that call: it holds nothing, so
    // the lock is tried again while no exclusive lock is there. A few
    // tries: a look ends at once, and one that comes back every time is
    // told as a holder.
    constexpr int TRIES{100};
    for (int tried{1}; !compat::TryLockFile(m_fd); ++tried) {
        const int error{errno};
        if (!compat::IsLockConflict(error) || tried == TRIES ||
            compat::ProbeFileLock(fs::PathToUtf8(file)) != compat::FileLockProbe::Free) {
            m_busy = compat::IsLockConflict(error);
            compat::CloseLockFile(m_fd);
            m_fd = -1;
            return;
        }
        RunMigrationStepHook(MigrationStep::LockLookedAt);
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

MigrationLock::~MigrationLock()
{
    if (m_fd >= 0) compat::CloseLockFile(m_fd);
}

std::optional<compat::FileIdentity> MigrationLock::Identity() const
{
    if (m_fd < 0) return std::nullopt;
    return compat::IdentityOfDescriptor(m_fd);
}

bool MigrationLock::Names(const fs::path& path) const
{
    const std::optional<compat::FileIdentity> held{Identity()};
    return held && compat::IdentityOfEntry(fs::PathToUtf8(path)) == held;
}

bool MigrationLock::RemoveIfLocked(const fs::path& path) const
{
    return m_fd >= 0 && compat::RemoveIfOpenAs(fs::PathToUtf8(path), m_fd);
}

fs::path AsideFileOf(const fs::path& legacy_file) { return SetAsideNameOf(legacy_file); }

bool WriteMigrationMark(DatabaseBatch& batch, const std::vector<MigrationExtra>& extras)
{
    std::vector<StoredExtra> stored;
    for (const MigrationExtra& extra : extras)
        stored.emplace_back(extra.name, std::pair{extra.device, extra.inode});
    return batch.Write(DBKeys::MIGRATION_MARK, stored);
}

bool WriteExtraMigrationMark(DatabaseBatch& batch, const std::string& migrated,
                             const std::optional<compat::FileIdentity>& made_as)
{
    if (!batch.TxnBegin()) return false;
    if (WriteMigrationMark(batch, {}) && batch.Write(MIGRATION_OF, migrated) &&
        (!made_as || batch.Write(MIGRATION_MADE_AS, std::pair{made_as->device, made_as->inode})) &&
        batch.TxnCommit())
        return true;
    batch.TxnAbort();
    return false;
}

bool EraseMigrationMark(DatabaseBatch& batch)
{
    return batch.Delete(DBKeys::MIGRATION_MARK) && batch.Delete(MIGRATION_OF);
}

namespace {

/** The name by which this node reaches the wallet `migrated` (as its
 *  migration named it) whose migration began the extra wallet whose file is
 *  `extra_file`: the migration made the extra in its wallets folder under
 *  the wallet's name with a suffix, so the wallet lies where that name,
 *  taken back from the extra's folder, leads. The recorded name where it
 *  leads there (the node that migrated), else that path. */
std::string MigratedNameFor(const std::string& migrated, const fs::path& extra_file)
{
    if (extra_file.empty()) return migrated;
    const fs::path named{migrated};
    fs::path wallet{named};
    if (!named.is_absolute()) {
        // The migration's wallets folder: as many steps up from the extra's
        // folder as its name has components.
        fs::path wallets_folder{extra_file.parent_path()};
        const fs::path extra_name{(migrated.empty() ? std::string{MIGRATION_DEFAULT_PREFIX} : migrated) +
                                  std::string{EXTRA_SUFFIXES.front()}};
        for (auto it = extra_name.begin(); it != extra_name.end(); ++it)
            wallets_folder = wallets_folder.parent_path();
        wallet = migrated.empty() ? wallets_folder : wallets_folder / named;
        // The extra in this node's wallets folder: the name leads there
        // (whatever it leads to now, a folder moved away or a link
        // re-pointed included).
        std::error_code ec;
        if (fs::equivalent(wallets_folder, ResolveWalletDir(), ec) && !ec) return migrated;
    }
    const util::Result<fs::path> own{ResolveWalletPath(migrated)};
    if (own && LeadToSameEntry(*own, wallet)) return migrated;
    // Nothing there (the extra's file reached another way, through a held
    // folder say): the recorded name, as before.
    std::error_code ec;
    if (fs::symlink_status(wallet, ec).type() == fs::file_type::not_found) return migrated;
    return fs::PathToUtf8(wallet);
}

} // namespace

std::optional<std::string> MigrationBegunBy(DatabaseBatch& batch, const fs::path& extra_file)
{
    std::string recorded;
    if (!batch.Read(MIGRATION_OF, recorded)) return std::nullopt;
    // Looked for where the migration made the extra, beside the wallet's
    // folder, whatever wallets folder this node has.
    const std::string migrated{MigratedNameFor(recorded, extra_file)};
    // That migration is unfinished while its legacy file is aside; a
    // migration still running (its own reload of the wallet included)
    // holds that file.
    // The extra carries the mark itself, so it stays that migration's
    // however that wallet's name is reached: where the name no longer leads
    // to the migration's files (the wallet's folder moved, a link on its
    // path re-pointed or removed), the extra is still not loaded.
    const std::optional<LegacyPlace> place{PlaceOf(migrated)};
    if (!place) return migrated;
    const fs::path aside{AsideFileOf(place->legacy)};
    std::error_code ec;
    std::vector<MigrationExtra> ignored;
    if (!fs::exists(aside, ec)) {
        // A completion that found the extra's folder away left its mark and
        // kept it in the record of the committed migration: put back, it is
        // the user's wallet, whose load ends its part of that record.
        if (const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
            record && RecordWaitsForCompletion(*record) && !extra_file.empty() &&
            Inspect(place->made, ignored) == MadeFile::Complete) {
            const std::optional<compat::FileIdentity> file{
                compat::IdentityOfEntry(fs::PathToUtf8(extra_file))};
            // A copy put back carries the identity the migration made it
            // with: it is that extra too.
            std::pair<uint64_t, uint64_t> made_as;
            const std::optional<compat::FileIdentity> made{batch.Read(MIGRATION_MADE_AS, made_as)
                                                               ? Recorded(made_as.first, made_as.second)
                                                               : std::nullopt};
            if (std::any_of(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& e) {
                    return (file && IdentityOfExtra(e) == file) || (made && IdentityOfExtra(e) == made);
                }))
                return std::nullopt;
        }
        // A migration commits only once it has erased the marks of its
        // extra wallets, so an extra still marked beside a migrated wallet
        // is from an earlier migration that never completed (taken back
        // where this extra was not, the folder moved out of its reach): it
        // holds only what that migration copied, and is not loaded either.
        return migrated;
    }
    // A take-back running is never taken for a migration still running: the
    // extra is not loaded while it is taken back (to be unloaded and
    // removed a moment later).
    switch (HolderOfSetAsideFile(aside)) {
    case SetAsideFileHolder::TakeBack:
        return migrated;
    case SetAsideFileHolder::Migration:
        return std::nullopt;
    case SetAsideFileHolder::Nobody:
        break;
    }
    // Only a migration that a load of `migrated` takes back: one whose new
    // database is absent or incomplete. After the commit (a kill before the
    // extras' marks were erased) the extra is the user's wallet and loads.
    const MadeFile made{Inspect(place->made, ignored)};
    if (made != MadeFile::Absent && made != MadeFile::Incomplete) return std::nullopt;
    return migrated;
}

std::optional<compat::FileIdentity> MigrationMadeAs(WalletDatabase& database)
{
    std::pair<uint64_t, uint64_t> stored;
    if (!database.NewBatch()->Read(MIGRATION_MADE_AS, stored)) return std::nullopt;
    return Recorded(stored.first, stored.second);
}

std::optional<std::string> MigrationMarkedIn(const fs::path& path)
{
    std::error_code ec;
    const fs::path file{SQLiteFilePath(path)};
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !IsSQLiteFile(file)) return std::nullopt;
    const std::unique_ptr<WalletDatabase> database{OpenExistingSQLiteAt(path)};
    if (!database) return std::nullopt;
    std::string migrated;
    if (!database->NewBatch()->Read(MIGRATION_OF, migrated)) return std::nullopt;
    return migrated;
}

namespace {

/** What the refusal of the extra wallet `name` tells where the record of the
 *  committed migration of `migrated` (beside `legacy`) still waits for an
 *  extra at that name, and the file there is not one the record names: a
 *  copy of a wallet begun by an attempt that never committed (an earlier
 *  one, taken back since). Nothing takes it back, and a load of `migrated`
 *  completes nothing more: the way out is the record's own extra put back,
 *  or the record removed by hand. None where the record does not wait for
 *  an extra at that name. */
std::optional<std::string> CopyAtWaitingExtra(const std::string& name, const std::string& migrated,
                                              const fs::path& legacy, const fs::path& extra_path)
{
    const std::optional<MigrationRecord> record{ReadMigrationRecord(legacy)};
    if (!record || !RecordWaitsForCompletion(*record)) return std::nullopt;
    const auto listed{
        std::find_if(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& e) {
            const util::Result<fs::path> recorded{ResolveWalletPath(e.name)};
            return e.name == name || (recorded && LeadToSameEntry(*recorded, extra_path));
        })};
    if (listed == record->extras.end()) return std::nullopt;
    // The record's own extra loads (its load ends its part of the record):
    // only a file of another identity is refused, and told here.
    const std::optional<compat::FileIdentity> there{
        compat::IdentityOfEntry(fs::PathToUtf8(SQLiteFilePath(extra_path)))};
    if (there && IdentityOfExtra(*listed) == there) return std::nullopt;
    const std::string folder{fs::PathToUtf8(extra_path)};
    return tinyformat::FormatToString(
        "Its folder %s holds a copy of a wallet that an earlier attempt at migrating wallet %s began (an "
        "attempt taken back since), not the wallet the committed migration of %s made under that name: the "
        "record %s names its own extra wallet by its file's identity, and this file is not it. Nothing "
        "takes this copy back, and loading wallet %s again does not load it: move the folder '%s' away (it "
        "holds only what that earlier attempt copied from wallet %s), put the migration's folder of %s "
        "back, then load it with loadwallet \"%s\" (its load ends its part of the record of %s); or, if "
        "the migration's folder is gone for good, remove the record %s by hand, which ends the hold.",
        folder, migrated, WalletPhrase(migrated), fs::PathToUtf8(RecordFileOf(legacy)), migrated, folder,
        migrated, name, name, WalletPhrase(migrated), fs::PathToUtf8(RecordFileOf(legacy)));
}

/** What the refusal of the extra wallet `name`, whose folder is not there
 *  (only the migration's note beside its place is left), tells where
 *  wallet `migrated` at its name (`migrated_path`) is a descriptor wallet
 *  with neither its legacy file aside nor a record: that migration
 *  completed (its record removed by hand, say), or the wallet was migrated
 *  since. Nothing is interrupted or to be taken back, and the folder, once
 *  put back, may hold coins no other wallet holds: it is to be kept and
 *  loaded, never removed. */
std::string FolderMissingAfterMigration(const std::string& name, const std::string& migrated,
                                        const fs::path& migrated_path, const fs::path& extra_path)
{
    return tinyformat::FormatToString(
        "Wallet %s is not loaded: there is no folder at its name (%s). The note %s beside that place names "
        "the migration of wallet %s that made it, and wallet %s at its name (%s) is a descriptor wallet "
        "with no record of that migration beside it: that migration completed (or wallet %s was migrated "
        "since), and nothing of it is left to take back. The folder of %s holds what that migration moved "
        "there from wallet %s, which may be in no other wallet: keep it, put it back at %s, then load it "
        "with loadwallet \"%s\" to use it. If the name of wallet %s leads to another wallet's folder now, "
        "put the folder holding that migration's files (%s.migrating and its record) back where the name "
        "leads, then load wallet %s.",
        name, fs::PathToUtf8(extra_path), fs::PathToUtf8(ExtraNoteOf(extra_path)), migrated, migrated,
        fs::PathToUtf8(migrated_path), migrated, name, migrated, fs::PathToUtf8(extra_path), name, migrated,
        WALLET_FILE_NAME, migrated);
}

} // namespace

bilingual_str BegunByInterruptedMigration(const std::string& name, const std::string& migrated)
{
    const std::optional<LegacyPlace> place{PlaceOf(migrated)};
    std::error_code ec;
    const util::Result<fs::path> migrated_path{ResolveWalletPath(migrated)};
    const util::Result<fs::path> named_path{ResolveWalletPath(name)};
    const fs::path extra_path{named_path ? *named_path
                                         : fs::JoinOntoAbsolute(ResolveWalletDir(), fs::path{name})};
    // What the text tells is picked from what is there: the record of the
    // migration (one that committed and waits for its extras first), the
    // legacy file aside, the extra's folder, and the state of the wallet
    // at the migrated wallet's name.
    if (place && !fs::exists(AsideFileOf(place->legacy), ec)) {
        if (const std::optional<std::string> copy{
                CopyAtWaitingExtra(name, migrated, place->legacy, extra_path)}) {
            return BilingualFromText(tinyformat::FormatToString(
                "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. %s", name,
                migrated, *copy));
        }
        // Only the note is left of the extra: a migration that completed
        // holds nothing to take back, and its extra's folder is the user's.
        if (migrated_path && fs::symlink_status(extra_path, ec).type() == fs::file_type::not_found &&
            !ReadMigrationRecord(place->legacy) && IsSQLiteFile(place->made) &&
            !IsSQLiteFileWithoutTables(place->made)) {
            return BilingualFromText(FolderMissingAfterMigration(name, migrated, *migrated_path, extra_path));
        }
    }
    if (place && migrated_path && !fs::exists(AsideFileOf(place->legacy), ec) &&
        !ReadMigrationRecord(place->legacy) && IsBDBFile(BDBFilePath(*migrated_path))) {
        // The name leads to a legacy wallet with nothing of that migration
        // beside it: the migration was taken back where the extra was not
        // (in another node's wallets folder, say), and no load takes this
        // extra back any more; or the name leads to another wallet's folder
        // now, and the migration's files are elsewhere. Which of the two
        // cannot be told from here, so the text gives the way out of each.
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. Wallet %s at "
            "its "
            "name (%s) is a legacy wallet with no record of that migration beside it. If that migration was "
            "taken back elsewhere (its folder loaded in another wallets folder, say), nothing takes %s back "
            "any more: it holds only what that migration copied from wallet %s, so move the folder '%s' out "
            "of the wallets directory (or remove it), then migrate wallet %s again. If the name leads to "
            "another wallet's folder now, put the folder holding that migration's files (%s.migrating and "
            "its record) back where the name leads, then load wallet %s: that takes the migration back.",
            name, migrated, migrated, fs::PathToUtf8(*migrated_path), name, migrated,
            fs::PathToUtf8(extra_path), migrated, WALLET_FILE_NAME, migrated));
    }
    // Looked at by its header alone: the migrated wallet may be loaded.
    if (place && migrated_path && !fs::exists(AsideFileOf(place->legacy), ec) &&
        !ReadMigrationRecord(place->legacy) && IsSQLiteFile(place->made) &&
        !IsSQLiteFileWithoutTables(place->made)) {
        // Wallet `migrated` is a descriptor wallet now: migrated since by a
        // later migration that completed (this one taken back where the
        // extra was not), or the name leads to another wallet's folder and
        // this migration's files are elsewhere. Which of the two cannot be
        // told from here, so the text gives the way out of each.
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. Wallet %s at "
            "its "
            "name (%s) is a descriptor wallet now. If it was migrated since (that interrupted migration "
            "taken "
            "back where %s was not), nothing takes %s back any more: it holds only what that migration "
            "copied "
            "from wallet %s, so move the folder '%s' away (or remove it). If the name leads to another "
            "wallet's folder now, put the folder holding that migration's files (%s.migrating and its "
            "record) "
            "back where the name leads, then load wallet %s: that takes the migration back.",
            name, migrated, migrated, fs::PathToUtf8(*migrated_path), name, name, migrated,
            fs::PathToUtf8(extra_path), WALLET_FILE_NAME, migrated));
    }
    if (!place || !fs::exists(AsideFileOf(place->legacy), ec)) {
        const util::Result<fs::path> path{ResolveWalletPath(migrated)};
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. That "
            "migration's "
            "files are not where the name of wallet %s leads now (%s: its folder was moved, or a link on its "
            "path re-pointed or removed, say), so it cannot be taken back from here. Put the folder of "
            "wallet "
            "%s back where its name leads, then load wallet %s: that takes the migration back.",
            name, migrated, migrated,
            fs::PathToUtf8(path ? *path : fs::JoinOntoAbsolute(ResolveWalletDir(), fs::path{migrated})),
            migrated, migrated));
    }
    if (const std::optional<std::string> copied{CopiedInterruptedMigration(migrated)}) {
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. %s", name,
            migrated, *copied));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded; loading "
        "wallet %s takes that migration back.",
        name, migrated, migrated));
}

std::string MigrationBackupPrefix(const std::string& name, const fs::path& wallet_dir)
{
    if (name.empty()) return MIGRATION_DEFAULT_PREFIX;
    fs::path resolved = fs::weakly_canonical(fs::JoinOntoAbsolute(wallet_dir, fs::path{name}));
    if (!resolved.has_filename()) resolved = resolved.parent_path();
    return fs::PathToUtf8(resolved.filename());
}

fs::path BackupTemporaryName(const fs::path& wallet_dir, const std::string& stem, uint64_t random)
{
    return BackupTemporaryNameIn(wallet_dir, stem, random);
}

void RemoveBackupTemporaries(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!path || !place) return;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    // Only the copy the record names, under a name of the backup's
    // temporary shape, wherever this node reaches it: by the wallet's name
    // or by its path (another node's wallets folder).
    if (record) RemoveRecordedBackupTemporary(*record, place->legacy, *path);
}

void RemoveMigrationTemporaries(const std::string& name)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return;
    std::error_code ec;
    for (const fs::path& legacy : {*path / WALLET_FILE_NAME, *path}) {
        const fs::path record{RecordFileOf(legacy)};
        const std::string start{fs::PathToUtf8(record.filename()) + ".tmp"};
        // Only a temporary holding a record's text (or the start of it, a
        // write cut short) is the migration's: a file of another kind that
        // merely has such a name stays.
        const std::vector<fs::path> temporaries{
            EntriesOf(record.parent_path(), [&](const std::string& entry) {
                if (entry.size() != start.size() + RECORD_TEMPORARY_RANDOM || !entry.starts_with(start))
                    return false;
                const std::optional<std::string> first{
                    FirstBytesOf(record.parent_path() / fs::path{entry}, RECORD_MAGIC.size())};
                return first && RECORD_MAGIC.starts_with(*first);
            })};
        if (temporaries.empty()) continue;
        // A migration of the file writes its record only while it holds the
        // legacy file's lock, wherever the file lies.
        const fs::path aside{AsideFileOf(legacy)};
        const fs::path held{fs::exists(aside, ec) ? aside : legacy};
        if (fs::is_regular_file(held, ec) && IsBDBFile(held) &&
            compat::ProbeFileLock(fs::PathToUtf8(held)) != compat::FileLockProbe::Free)
            continue;
        for (const fs::path& temporary : temporaries) {
            LogAtInfo("Removing %s, left by an interrupted migration\n", fs::PathToUtf8(temporary));
            fs::remove(temporary, ec);
        }
        CommitDirectory(record.parent_path());
    }
}

std::vector<std::string> ExtrasLeftByTakenBackMigration(const std::string& name)
{
    std::vector<std::string> left;
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return left;
    std::error_code ec;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    if (!record || !record->undoing || fs::exists(AsideFileOf(place->legacy), ec)) return left;
    for (const MigrationExtra& extra : record->extras) {
        const util::Result<fs::path> path = ResolveWalletPath(extra.name);
        if (!path || IsEmptyOrAbsent(*path / WALLET_FILE_NAME)) continue;
        // A file that is not the one the migration made is no leftover of
        // it: the name is taken as by any other wallet.
        const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
        if (!identity || compat::IdentityOfEntry(fs::PathToUtf8(*path / WALLET_FILE_NAME)) != identity) continue;
        if (std::find(left.begin(), left.end(), extra.name) == left.end()) left.push_back(extra.name);
    }
    return left;
}

namespace {

//! Whether anything is at the wallet path of `name` (a folder, a link).
bool AnythingAtName(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    std::error_code ec;
    return path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
}

//! What was at an extra wallet's name before a take-back: anything (its
//! folder), and its database file.
struct ExtraBefore
{
    std::string name;
    bool anything{false};
    bool file{false};
};

/** What a take-back of the interrupted migration of wallet `name` did,
 *  for the caller that asked for it: the legacy file back at `legacy`,
 *  what it removed (the new database when `made_removed`, the extra
 *  wallets of `extras` that were there before and are gone now) and what
 *  it kept (the extras still there: not the migration's own, or in use). */
bilingual_str TakenBackText(const std::string& name, const fs::path& legacy, const fs::path& made,
                            bool made_removed, const std::vector<ExtraBefore>& extras)
{
    // A wallet folder's new database stood at the legacy file's own name,
    // where the legacy file is now: told so, lest the two read as one.
    const bool same_name{made_removed && made.lexically_normal() == legacy.lexically_normal()};
    std::string removed{!made_removed ? std::string{}
                        : same_name
                            ? "its unfinished new database, which stood at that name until the legacy "
                              "file was put back there"
                            : "its unfinished new database '" + fs::PathToUtf8(made) + "'"};
    std::string kept;
    std::string folders_kept;
    for (const ExtraBefore& extra : extras) {
        const util::Result<fs::path> path{ResolveWalletPath(extra.name)};
        std::error_code ec;
        const bool file_now{path && fs::symlink_status(*path / WALLET_FILE_NAME, ec).type() !=
                                        fs::file_type::not_found};
        if (!AnythingAtName(extra.name)) {
            if (extra.anything) removed += (removed.empty() ? "wallet " : ", wallet ") + extra.name;
        } else if (extra.file && !file_now) {
            // Its database went; what else is in its folder is not the
            // migration's, so the folder stays, and the text says so.
            removed += (removed.empty() ? "wallet " : ", wallet ") + extra.name;
            folders_kept += (folders_kept.empty() ? "'" : ", '") + fs::PathToUtf8(*path) + "'";
        } else {
            kept += (kept.empty() ? "wallet " : ", wallet ") + extra.name;
        }
    }
    std::string text{tinyformat::FormatToString(
        "The interrupted migration of wallet %s was taken back: its legacy wallet file is back at '%s'.",
        ShownWalletName(name), fs::PathToUtf8(legacy))};
    if (!removed.empty()) text += " Removed what that migration made: " + removed + ".";
    if (!folders_kept.empty()) {
        text += " Kept the folder " + folders_kept +
                " (other files are in it, which that migration did not make; no wallet is there now).";
    }
    if (!kept.empty()) {
        text += " Kept: " + kept +
                " (not known to be that migration's own, or in use; a wallet in use is taken away at a later "
                "load of wallet " +
                ShownWalletName(name) + ").";
    }
    return BilingualFromText(text);
}

/** What a load or a migration of wallet `name` is told when its folder
 *  holds the legacy file an interrupted migration set aside (`aside`, the
 *  file its record names) while the file at the wallet's name (`made`) is
 *  not known to be that migration's unfinished new database (a wallet
 *  copied there since, say): neither is touched, and the way out is to
 *  move that file away, after which a load takes the migration back. */
bilingual_str NotThatMigrationsFile(const std::string& name, const fs::path& aside, const fs::path& made)
{
    const std::string shown{ShownWalletName(name)};
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s holds an interrupted migration that was not taken back: the legacy wallet that migration "
        "set aside is whole at '%s', but the file now at '%s' is not known to be that migration's unfinished "
        "new database (a file put there since, say), so both were kept. To take that migration back, unload "
        "wallet %s if it is loaded and move the file at '%s' out of the wallet's folder (it is not that "
        "migration's), then load wallet %s (its legacy wallet goes back to '%s'), or migrate wallet %s then "
        "to migrate it again.",
        shown, fs::PathToUtf8(aside), fs::PathToUtf8(made), shown, fs::PathToUtf8(made), shown,
        fs::PathToUtf8(made), shown));
}

/** Tells (to `warnings` when given, else to the log, and only with `tell`)
 *  that another process is taking back the migration of wallet `name`
 *  whose legacy file it holds at `shown_file`, or, when its record
 *  `record` says it reached its commit, completing it (the completion
 *  holds the file the same way, and loads the migration's wallets in that
 *  process); true, as the migration is left to that process. */
bool TellTakenBackElsewhere(const std::string& name, const fs::path& shown_file,
                            const std::optional<MigrationRecord>& record, bool tell,
                            std::vector<bilingual_str>* warnings)
{
    const std::string shown{ShownWalletName(name)};
    const bool completing{record && !record->undoing && record->committing.value_or(true)};
    const bilingual_str told{BilingualFromText(
        completing
            ? tinyformat::FormatToString(
                  "The migration of wallet %s, stopped after its commit, is being completed by another "
                  "process "
                  "(a node sharing this wallets directory), which holds its legacy wallet file '%s' and "
                  "loads "
                  "the migration's wallets itself; nothing of it was changed here. A wallet is loaded by one "
                  "process at a time: load wallet %s here once that process has unloaded it.",
                  shown, fs::PathToUtf8(shown_file), shown)
            : tinyformat::FormatToString(
                  "The interrupted migration of wallet %s is being taken back by another process (a node "
                  "sharing this wallets directory), which holds its legacy wallet file '%s'; nothing of it "
                  "was changed here. Load wallet %s again when that finishes.",
                  shown, fs::PathToUtf8(shown_file), shown))};
    if (!tell) return true;
    if (warnings) {
        warnings->push_back(told);
    } else {
        LogAtWarning("%s\n", told.untranslated);
    }
    return true;
}

/** What a load or a migration of wallet `name` is told when a legacy
 *  wallet file is aside at `aside` with no readable record beside it
 *  (`record`, removed or edited by hand): nothing is taken back or
 *  removed, since nothing tells what the migration made; the legacy file
 *  goes back to `legacy` once the file at `made` is moved away. */
bilingual_str NoRecordOfSetAsideFile(const std::string& name, const fs::path& aside, const fs::path& record,
                                     const fs::path& made, const fs::path& legacy)
{
    const std::string shown{ShownWalletName(name)};
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s holds a legacy wallet file set aside by a migration that did not finish, kept at '%s', "
        "but "
        "the record of that migration '%s' is missing or not readable, so nothing was taken back or removed. "
        "To have the legacy wallet back: move the file at '%s' (what that migration began, unless it was put "
        "there since) out of the wallet's folder, rename '%s' to '%s', then load or migrate wallet %s again.",
        shown, fs::PathToUtf8(aside), fs::PathToUtf8(record), fs::PathToUtf8(made), fs::PathToUtf8(aside),
        fs::PathToUtf8(legacy), shown));
}

/** What a load or a migration of wallet `name` is told when its legacy
 *  wallet file is at its own name (`legacy`) and a file without a record
 *  of a migration is at the name a migration sets it aside under
 *  (`aside`): no migration set it aside; it may be a wallet of the user's. */
bilingual_str OtherFileAtAsideName(const std::string& name, const fs::path& legacy, const fs::path& aside)
{
    const std::string shown{ShownWalletName(name)};
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s's legacy wallet file is at its own name ('%s'), and another file is at the name a "
        "migration "
        "sets it aside under ('%s'), with no record of a migration: no migration of wallet %s set it aside "
        "(it "
        "may be a wallet of yours), so nothing was changed. Move '%s' out of the wallets folder (keep it), "
        "then "
        "load or migrate wallet %s again.",
        shown, fs::PathToUtf8(legacy), fs::PathToUtf8(aside), shown, fs::PathToUtf8(aside), shown));
}

/** The backup the migration of `record` finished: the "*.legacy.bak" in
 *  the folder it made its backup in of the identity its record names (the
 *  temporary copy is renamed into place, so its identity stays). */
std::optional<fs::path> FinishedBackupOf(const MigrationRecord& record)
{
    const std::optional<compat::FileIdentity> backup{Recorded(record.backup.device, record.backup.inode)};
    if (record.backup_temporary.empty() || !backup) return std::nullopt;
    const fs::path folder{fs::path{record.backup_temporary}.parent_path()};
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry{it->path()};
        if (!fs::PathText(entry.filename()).value_or("").ends_with(MIGRATION_BACKUP_SUFFIX)) continue;
        if (compat::IdentityOfEntry(fs::PathToUtf8(entry)) == backup) return entry;
    }
    return std::nullopt;
}

/** What a load, a migration or a start of wallet `name` is told when the
 *  migration its `record` names was interrupted before its commit and the
 *  legacy file it set aside is not at `aside` (moved away by the user, or
 *  a file that is no legacy wallet copied over it): a take-back would give
 *  nothing back and leave the wallet's name to the unfinished new database,
 *  so nothing is taken back or removed; the migration is taken back once
 *  that file is back. None when the record's migration is not in that
 *  state (no record, the legacy file back at `legacy`, one that reached its
 *  commit: its new database at `made` no longer carries the mark). */
std::optional<bilingual_str> SetAsideFileAway(const std::string& name,
                                              const std::optional<MigrationRecord>& record,
                                              const fs::path& aside, const fs::path& legacy,
                                              const fs::path& made, const fs::path& shown_aside)
{
    if (!record) return std::nullopt;
    const bool committing{!record->undoing && record->committing.value_or(true)};
    std::error_code ec;
    const bool aside_there{fs::symlink_status(aside, ec).type() != fs::file_type::not_found};
    if (aside_there && IsBDBFile(aside)) return std::nullopt;
    // The legacy wallet at the wallet's name: the migration had not set it
    // aside yet, or its take-back had put it back (what is aside is told
    // by the migration's own check of the aside name).
    if (IsBDBFile(legacy)) return std::nullopt;
    // A take-back moves the file back last: one begun with nothing aside
    // found it gone before it began.
    if (!aside_there && record->undoing) return std::nullopt;
    // A migration that reached its commit is completed, not taken back. The
    // record says "committing" just before the commit is made: a new
    // database at the name still carrying the mark that the commit erases
    // never committed, and is taken back as one killed earlier.
    if (committing) {
        std::vector<MigrationExtra> ignored;
        if (Inspect(made, ignored) != MadeFile::Incomplete) return std::nullopt;
    }
    const std::string shown{ShownWalletName(name)};
    const std::string where{
        aside_there
            ? tinyformat::FormatToString(
                  "the file at '%s', where it set its legacy wallet file aside, is no legacy wallet file (a "
                  "file "
                  "put there since?), so it was kept and nothing was taken back or removed. Keep a copy of "
                  "that "
                  "file elsewhere if it is yours, copy the legacy wallet set aside back over it in place, ",
                  fs::PathToUtf8(shown_aside))
            : tinyformat::FormatToString("its legacy wallet file is not at '%s' (moved away?), so nothing "
                                         "was taken back or removed. "
                                         "Put that file back there, ",
                                         fs::PathToUtf8(shown_aside))};
    const std::optional<fs::path> backup{FinishedBackupOf(*record)};
    const std::string held{
        backup ? tinyformat::FormatToString(" The migration's backup '%s' holds the legacy wallet.",
                                            fs::PathToUtf8(*backup))
               : std::string{}};
    return BilingualFromText(tinyformat::FormatToString("The migration of wallet %s was interrupted before "
                                                        "it finished, and %sthen load wallet %s to take the "
                                                        "migration back.%s",
                                                        shown, where, shown, held));
}

/** Whether the file at `file` is the new database of a migration that
 *  never reached its commit: it carries the mark the migration writes in
 *  its first transaction and erases in its committing one, and is no extra
 *  wallet (whose mark names the wallet it was begun for). */
bool IsUnfinishedMigrationDatabase(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !IsSQLiteFile(file)) return false;
    const std::unique_ptr<WalletDatabase> database{OpenExistingSQLiteAt(file.parent_path())};
    if (!database) return false;
    const std::unique_ptr<DatabaseBatch> batch{database->NewBatch()};
    std::vector<StoredExtra> stored;
    return batch->Read(DBKeys::MIGRATION_MARK, stored) && !batch->Exists(MIGRATION_OF);
}

/** The backups a migration of the wallet `name` made in the wallets
 *  folder ("<prefix>_<seconds>.legacy.bak", or with ".<n>" before
 *  ".legacy.bak"), by name. */
std::vector<fs::path> MigrationBackupsOf(const std::string& name)
{
    std::vector<fs::path> backups;
    try {
        const fs::path wallet_dir{ResolveWalletDir()};
        const std::string prefix{MigrationBackupPrefix(name, wallet_dir) + "_"};
        std::error_code ec;
        for (fs::directory_iterator it{wallet_dir, ec}, end; !ec && it != end; it.increment(ec)) {
            const std::string entry{fs::PathText(it->path().filename()).value_or("")};
            if (!entry.starts_with(prefix) || !entry.ends_with(MIGRATION_BACKUP_SUFFIX)) continue;
            const std::string_view middle{std::string_view{entry}.substr(
                prefix.size(), entry.size() - prefix.size() - MIGRATION_BACKUP_SUFFIX.size())};
            if (middle.empty() || middle.front() == '.' || middle.back() == '.' ||
                middle.find_first_not_of("0123456789.") != std::string_view::npos ||
                std::count(middle.begin(), middle.end(), '.') > 1)
                continue;
            if (fs::is_regular_file(fs::symlink_status(it->path(), ec))) backups.push_back(it->path());
        }
    } catch (const std::exception&) {
        // A name no path can carry has no backup.
    }
    std::sort(backups.begin(), backups.end());
    return backups;
}

//! The way back through the migration's backups of wallet `name`, named
//! (empty when it has none).
std::string RestoreFromBackupText(const std::string& name)
{
    const std::vector<fs::path> backups{MigrationBackupsOf(name)};
    std::string restore;
    for (const fs::path& backup : backups)
        restore += (restore.empty() ? "'" : ", '") + fs::PathToUtf8(backup) + "'";
    if (restore.empty()) return restore;
    return tinyformat::FormatToString(
        " Or restore the legacy wallet from %s under another name (restorewallet), then migrate that wallet.",
        (backups.size() == 1 ? "the migration's backup " : "one of the migration's backups ") + restore);
}

/** What a load, a migration or a start of wallet `name` is told when the
 *  file at its name (`made`) is the unfinished new database of a migration
 *  of it, while neither the legacy file that migration set aside nor its
 *  record is in the wallet's folder (both moved out together, say), or a
 *  link is at the set-aside file's name (`link`: the file moved to another
 *  disk and linked back, say), which a take-back never follows: a load would
 *  find no wallet in it, and nothing tells what else the migration made, so
 *  nothing is taken back or removed. The way back is to put the files
 *  back, or to restore the legacy wallet from the migration's backup. None
 *  when `made` is no such database. */
std::optional<bilingual_str> SetAsideFileNotThere(const std::string& name, const fs::path& made, bool link)
{
    if (!IsUnfinishedMigrationDatabase(made)) return std::nullopt;
    const std::string shown{ShownWalletName(name)};
    const std::string aside{fs::PathToUtf8(AsideFileOf(made))};
    const std::string record{fs::PathToUtf8(RecordFileOf(made))};
    const std::string what{
        link
            ? tinyformat::FormatToString(
                  "at the name of the legacy wallet file that migration set aside ('%s') is a link, which a "
                  "take-back never follows, so nothing was taken back or removed. Put the legacy wallet file "
                  "itself there in place of the link (beside its record '%s')",
                  aside, record)
            : tinyformat::FormatToString("neither the legacy wallet file that migration set aside ('%s') nor "
                                         "its record ('%s') is in "
                                         "the wallet's folder (moved away?), so nothing was taken back or "
                                         "removed. Put both back there",
                                         aside, record)};
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s holds the unfinished new database of a migration that was interrupted before it finished, "
        "at '%s', but %s, then load wallet %s to take the migration back.%s",
        shown, fs::PathToUtf8(made), what, shown, RestoreFromBackupText(name)));
}

} // namespace

std::optional<bilingual_str> InterruptedMigrationSetAsideFileAway(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return std::nullopt;
    const fs::path aside{AsideFileOf(place->legacy)};
    return SetAsideFileAway(name, ReadMigrationRecord(place->legacy), aside, place->legacy, place->made,
                            aside);
}

std::optional<bilingual_str> InterruptedMigrationSetAsideFileAndRecordAway(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return std::nullopt;
    std::error_code ec;
    const auto absent{[&](const fs::path& path) {
        return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
    }};
    if (fs::is_symlink(fs::symlink_status(AsideFileOf(place->made), ec)))
        return SetAsideFileNotThere(name, place->made, /*link=*/true);
    if (!absent(AsideFileOf(place->made)) || !absent(RecordFileOf(place->made))) return std::nullopt;
    return SetAsideFileNotThere(name, place->made, /*link=*/false);
}

std::optional<bilingual_str> AsideNameTakenError(const std::string& name, const fs::path& legacy_file,
                                                 const fs::path& shown_file)
{
    std::error_code ec;
    const fs::path aside{AsideFileOf(legacy_file)};
    if (fs::symlink_status(aside, ec).type() == fs::file_type::not_found) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Error: The file %s is at the name a migration of wallet %s sets its legacy wallet file aside under; "
        "it may be the legacy wallet of an earlier migration that did not finish, so it is left as it is "
        "(and so is a record beside it), and nothing was changed. Look at it, then move it out of the "
        "wallet's folder (or load wallet %s, which takes an interrupted migration back once the file at "
        "%s is that migration's own or gone), then migrate again.",
        fs::PathToUtf8(AsideFileOf(shown_file)), ShownWalletName(name), ShownWalletName(name),
        fs::PathToUtf8(shown_file)));
}

namespace {

//! The names joined for a text.
std::string Joined(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

//! A sentence of `text`: ended with a full stop unless it has one.
std::string Sentence(std::string text)
{
    if (!text.empty() && !text.ends_with('.')) text += '.';
    return text;
}

} // namespace

void LoadCompletedExtras(WalletContext& context, const ExtrasToList& pending,
                         std::vector<bilingual_str>& warnings, const LoadExtra& load)
{
    if (pending.names.empty()) return;
    std::vector<std::string> loaded;
    std::string not_loaded;
    for (const std::string& extra : pending.names) {
        const std::optional<bilingual_str> failed{load(extra)};
        if (!failed) {
            // Listed only once loaded, as the migration lists its extras.
            if (context.chain) ApplyLoadOnStartup(*context.chain, extra, /*load_on_start=*/true, warnings);
            loaded.push_back(extra);
            continue;
        }
        LogAtWarning(
            "Wallet %s of the completed migration of %s was not loaded, and is not listed for start-up: "
            "%s\n",
            extra, pending.migrated, failed->untranslated);
        not_loaded += tinyformat::FormatToString(" Wallet %s did not load, so it is not listed for start-up: "
                                                 "%s Load it later with loadwallet \"%s\" "
                                                 "once the cause is removed.",
                                                 extra, Sentence(failed->untranslated), extra);
    }
    if (!pending.record_legacy.empty()) {
        if (not_loaded.empty()) {
            // Every extra loaded: each load took its own out of the record
            // (SettleLoadedExtra), which went with the last one, and their
            // own loads hold their blocks now. Those loaded here are
            // settled once more, whatever their loads found of the record.
            std::vector<compat::FileIdentity> identities;
            for (const std::string& extra : loaded) {
                if (const util::Result<fs::path> path{ResolveWalletPath(extra)}) {
                    if (const auto identity{
                            compat::IdentityOfEntry(fs::PathToUtf8(*path / WALLET_FILE_NAME))})
                        identities.push_back(*identity);
                }
            }
            SettleExtrasInRecord(pending.record_legacy, identities, pending.record_wallet_path);
            RecheckWaitingMigrations(context);
        } else {
            not_loaded += tinyformat::FormatToString(
                " The migration's record stays, and so do the blocks its wallets need (kept from pruning); "
                "the next load of %s loads the wallets that did not load.",
                pending.migrated);
        }
    }
    std::string told{tinyformat::FormatToString(
        "Migration of %s had completed, but the node stopped before its wallets %s were loaded",
        pending.migrated, Joined(pending.names))};
    if (not_loaded.empty()) {
        told += "; they are loaded now and listed for start-up.";
    } else if (!loaded.empty()) {
        told += tinyformat::FormatToString("; %s %s loaded now and listed for start-up.", Joined(loaded),
                                           loaded.size() == 1 ? "is" : "are");
    } else {
        told += ".";
    }
    if (pending.warning && *pending.warning < warnings.size())
        warnings[*pending.warning] = BilingualFromText(told + not_loaded + pending.after);
}

namespace {
bool UndoInterruptedMigrationAt(const std::string& name, WalletContext* context,
                                std::vector<bilingual_str>* warnings, bilingual_str* taken_back,
                                ExtrasToList* to_list);
} // namespace

bool UndoInterruptedMigration(const std::string& name, WalletContext* context,
                              std::vector<bilingual_str>* warnings, bilingual_str* taken_back,
                              ExtrasToList* to_list)
{
    const bool waits{UndoInterruptedMigrationAt(name, context, warnings, taken_back, to_list)};
    // A record that went with a take-back (or was ended as it was found)
    // holds its blocks no longer: released now, not at the next periodic
    // look, so the next migration's own hold is the only one.
    if (context && context->chain) RecheckWaitingMigrations(*context);
    return waits;
}

namespace {
bool UndoInterruptedMigrationAt(const std::string& name, WalletContext* context,
                                std::vector<bilingual_str>* warnings, bilingual_str* taken_back,
                                ExtrasToList* to_list)
{
    // Every take-back (a load's, a migration's, the start-up's) works only
    // in the wallets folder the node holds: at a path that leads elsewhere
    // now (another node's wallets folder exchanged in, say) the migration
    // found is not this node's to take back.
    if (const std::optional<bilingual_str> refused{WalletsFolderMovedForMigration(name)}) {
        LogAtWarning("Not taking back a migration of %s: %s\n", WalletPhrase(name), refused->untranslated);
        return false;
    }
    RemoveMigrationTemporaries(name);
    // The wallet's folder is reached once: every look and every move below
    // is in that folder, whatever a link on its path names meanwhile.
    const util::Result<fs::path> wallet_path = ResolveWalletPath(name);
    const compat::HeldFolder held{wallet_path ? compat::HeldFolder::Reach(fs::PathToUtf8(*wallet_path))
                                              : compat::HeldFolder{}};
    const std::optional<LegacyPlace> place{PlaceOf(name, &held)};
    if (!place) return false;
    // The paths the user knows, for the log: the ones above may lead
    // through the held folder's descriptor.
    const std::optional<LegacyPlace> shown_place{PlaceOf(name)};
    const fs::path shown_aside{AsideFileOf(shown_place ? shown_place->legacy : place->legacy)};
    const fs::path shown_made{shown_place ? shown_place->made : place->made};
    // The start-up's look before it verifies its wallets (no context) is
    // followed by its load of each, which takes the same look again: what
    // is only told, never done, is told once, by the load.
    const bool tell{context != nullptr};
    const fs::path& made{place->made};
    const fs::path& legacy{place->legacy};
    const fs::path& folder{place->folder};
    std::error_code ec;
    const fs::path aside = AsideFileOf(legacy);
    // The extras as this node reaches them: the migration made them beside
    // the wallet's folder, which another node reaching the wallet by path
    // finds outside its own wallets folder.
    const fs::path reached{*wallet_path};
    std::optional<MigrationRecord> record{ReadMigrationRecord(legacy)};
    if (record) record->extras = ExtrasAsReachedFrom(reached, std::move(record->extras));
    // The legacy file set aside gone from its name, or replaced by a file
    // that is no legacy wallet, before the commit: taking back would give
    // nothing back, so every file stays until the legacy file is back.
    if (const std::optional<bilingual_str> away{
            SetAsideFileAway(name, record, aside, legacy, made, shown_aside)}) {
        if (tell) {
            if (warnings) {
                warnings->push_back(*away);
            } else {
                LogAtWarning("%s\n", away->untranslated);
            }
        }
        return true;
    }
    if (!fs::exists(aside, ec)) {
        // A taking back cut short after the legacy file was back: what is
        // left of it is the record, and the extra wallets it lists when it
        // was cut short before they went.
        if (!record) return false;
        // A completion killed after it removed the legacy file set aside,
        // before the record went: the migration had committed.
        if (!record->undoing && record->committing.value_or(true) && !record->extras.empty()) {
            std::vector<MigrationExtra> ignored;
            if (context && Inspect(made, ignored) == MadeFile::Complete)
                CompleteCommittedMigration(name, legacy, reached, *record, *context, warnings, to_list);
            return false;
        }
        // A migration that has not set the file aside yet holds it too.
        if (fs::exists(legacy, ec) &&
            compat::ProbeFileLock(fs::PathToUtf8(legacy)) == compat::FileLockProbe::Held)
            return false;
        KeepInRecord(legacy, *record, RemoveBegunExtras(record->extras, context), reached);
        return false;
    }
    // Only a legacy wallet file is given back; anything else under the
    // aside name is not the migration's. A migration whose record says it
    // reached its commit, its wallet complete at the name, is completed all
    // the same (its extra wallets are whole): only that file is kept.
    if (!IsBDBFile(aside)) {
        std::vector<MigrationExtra> ignored;
        if (context && record && !record->undoing && record->committing.value_or(true) &&
            Inspect(made, ignored) == MadeFile::Complete) {
            CompleteCommittedMigration(name, legacy, reached, *record, *context, warnings, to_list,
                                       ForeignFileAtAsideName(shown_aside));
        }
        return false;
    }
    // A take-back of another process (a node sharing the wallets
    // directory) holds the file's record lock: the files change under it,
    // so this caller is told so, not what it would find in them. Taken
    // before the migration's lock, so that a caller finding that lock held
    // without this one knows a running migration holds it.
    const TakeBackHold taking_back{aside};
    if (!taking_back.Held()) {
        if (taking_back.Busy()) return TellTakenBackElsewhere(name, shown_aside, record, tell, warnings);
        return false;
    }
    // A migration still running holds the file.
    const MigrationLock lock{aside};
    if (!lock.Held()) return false;
    // A folder copied with hard links since: the new database is looked at
    // (and its journal played back) under a name of its own here.
    if (record && !record->undoing && Recorded(record->legacy.device, record->legacy.inode) &&
        lock.Identity() == Recorded(record->legacy.device, record->legacy.inode))
        SeparateSecondNames(made);
    std::vector<MigrationExtra> extras;
    const MadeFile state = Inspect(made, extras);
    extras = ExtrasAsReachedFrom(reached, std::move(extras));
    // A migration being taken back, or one whose record says it had not
    // reached its commit, never committed: a complete wallet found at its
    // name was put there by another caller. A record of an earlier build
    // says nothing of the commit: the complete wallet is then taken for
    // the migration's result, as that build took it; so is one beside a
    // record that no longer names the file aside (one copied aside on a
    // file system without links, say), which speaks of no file there.
    const bool record_names_aside{record && Recorded(record->legacy.device, record->legacy.inode) &&
                                  lock.Identity() == Recorded(record->legacy.device, record->legacy.inode)};
    if (state == MadeFile::Complete &&
        !(record && (record->undoing || (record->committing == false && record_names_aside)))) {
        // Its record still there: killed after the commit, before the
        // extra wallets' start-up choice was surely written.
        std::string kept_aside;
        if (record && context) {
            kept_aside = RemoveCommittedAside(name, aside, shown_aside, *record, lock, reached);
            CompleteCommittedMigration(name, legacy, reached, *record, *context, warnings, to_list,
                                       kept_aside);
            if (kept_aside.empty()) return false;
        }
        if (tell) {
            LogAtWarning("Migration of %s had completed; the legacy file %s stays aside\n",
                         WalletPhrase(name), fs::PathToUtf8(shown_aside));
        }
        return false;
    }
    if (state == MadeFile::Complete || state == MadeFile::Unknown) {
        // The legacy file aside is the one that migration's record names:
        // that the wallet's name leads to a file that is not its own is
        // told first. A wallet of the user's there loads with the text; any
        // other file is refused (a load would find no wallet in it, and a
        // migration of a legacy one would drop that record).
        const std::optional<compat::FileIdentity> recorded{
            record ? Recorded(record->legacy.device, record->legacy.inode) : std::nullopt};
        if (tell && recorded && lock.Identity() == recorded) {
            const bilingual_str warning{NotThatMigrationsFile(name, shown_aside, shown_made)};
            if (warnings) {
                warnings->push_back(warning);
            } else {
                LogAtWarning("%s\n", warning.untranslated);
            }
            return state == MadeFile::Unknown;
        }
        if (tell) {
            LogAtWarning("Not undoing the interrupted migration of %s: %s is not its own\n",
                         WalletPhrase(name), fs::PathToUtf8(shown_made));
        }
        return false;
    }
    // Only a file this migration set aside goes back: its record names the
    // legacy file's identity from before the move.
    const std::optional<compat::FileIdentity> set_aside{
        record ? Recorded(record->legacy.device, record->legacy.inode) : std::nullopt};
    if (!set_aside || compat::IdentityOfEntry(fs::PathToUtf8(aside)) != set_aside) {
        if (tell) {
            LogAtWarning("Not undoing a migration of %s: no record of a migration says it set %s aside\n",
                         WalletPhrase(name), fs::PathToUtf8(shown_aside));
        }
        // No record at all (removed or edited by hand): the legacy wallet
        // aside is the one thing to tell of, and how to put it back. A
        // record of another identity is a copied migration's, told by its
        // caller.
        if (tell && !record) {
            const fs::path& shown_legacy{shown_place ? shown_place->legacy : legacy};
            // A legacy wallet at the wallet's own name was never set aside:
            // the file at the aside name is another (a wallet of the user's
            // named so, say), and renaming it over the wallet would lose it.
            std::error_code ec;
            const bool legacy_there{fs::is_regular_file(fs::symlink_status(legacy, ec)) && IsBDBFile(legacy)};
            const bilingual_str warning{legacy_there ? OtherFileAtAsideName(name, shown_legacy, shown_aside)
                                                     : NoRecordOfSetAsideFile(name, shown_aside,
                                                                              RecordFileOf(shown_legacy),
                                                                              shown_made, shown_legacy)};
            if (warnings) {
                warnings->push_back(warning);
            } else {
                LogAtWarning("%s\n", warning.untranslated);
            }
            return true;
        }
        return false;
    }
    // A loaded wallet is never unloaded or removed by a take-back: the
    // user may have written to it. The take-back waits until it is
    // unloaded.
    if (context) {
        std::vector<MigrationExtra> begun{extras};
        if (record) begun.insert(begun.end(), record->extras.begin(), record->extras.end());
        {
            for (const MigrationExtra& extra : begun) {
                if (!FindWalletLoadedAt(*context, extra.name)) continue;
                const bilingual_str warning{BilingualFromText(
                    tinyformat::FormatToString("The interrupted migration of wallet %s was not taken back: "
                                               "a wallet %s is loaded at the name of that migration's extra "
                                               "(it may be another wallet: a take-back never unloads or "
                                               "removes a loaded wallet, whoever made it). Unload wallet %s, "
                                               "then load wallet %s again to take the migration back.",
                                               name, extra.name, extra.name, name))};
                if (warnings) {
                    warnings->push_back(warning);
                } else {
                    LogAtWarning("%s\n", warning.untranslated);
                }
                return true;
            }
        }
    }
    LogAtInfo("Undoing the interrupted migration of %s\n", WalletPhrase(name));
    // Every extra wallet begun, as the record (which outlives the new
    // database) and the new database's mark list them; the record says
    // from now on that this migration is being taken back.
    MigrationRecord undo{record.value_or(MigrationRecord{})};
    for (const MigrationExtra& extra : extras)
        undo.extras.push_back(extra);
    undo.undoing = true;
    if (!WriteMigrationRecord(legacy, undo)) return false;
    // The extra wallets go first, while both records of them stay; one
    // that another program holds stays in the record, which the next look
    // at the name takes up again.
    std::vector<ExtraBefore> begun_there;
    for (const MigrationExtra& extra : undo.extras) {
        if (std::none_of(begun_there.begin(), begun_there.end(),
                         [&](const ExtraBefore& seen) { return seen.name == extra.name; })) {
            const util::Result<fs::path> path{ResolveWalletPath(extra.name)};
            begun_there.push_back(ExtraBefore{
                extra.name, AnythingAtName(extra.name),
                path && fs::symlink_status(*path / WALLET_FILE_NAME, ec).type() != fs::file_type::not_found});
        }
    }
    const bool made_there{fs::exists(fs::symlink_status(made, ec))};
    const std::vector<MigrationExtra> left{RemoveBegunExtras(undo.extras, context)};
    RemoveMade(made, compat::IdentityOfEntry(fs::PathToUtf8(made)), folder, shown_made,
               shown_place ? shown_place->folder : fs::path{});
    if (fs::exists(made, ec)) return false;
    if (!PutLegacyFileBack(aside, legacy, folder)) return false;
    KeepInRecord(legacy, undo, left, reached);
    if (taken_back) {
        *taken_back = TakenBackText(name, shown_place ? shown_place->legacy : legacy, shown_made, made_there,
                                    begun_there);
    }
    return false;
}
} // namespace

namespace {

/** The interrupted migration whose record lists `name` as an extra wallet
 *  it began, while the file at the name, if any, is the one it recorded:
 *  the migrated wallet's name, and, where that migration's files were
 *  copied since, the steps that take it back by hand. */
struct UnfinishedExtra
{
    std::string migrated;
    std::optional<std::string> copied;
    //! Known by the note beside the extra's folder alone: the migration's
    //! files are not where the migrated wallet's name leads now.
    bool elsewhere{false};
    //! The migration still runs (in this node or another sharing the
    //! wallets folder): it holds its legacy file set aside, and no
    //! take-back does.
    bool running{false};
};

//! Whether a running migration holds the legacy file set aside beside
//! `legacy` (told from a take-back by the take-back's record lock).
bool MigrationRunsOn(const fs::path& legacy)
{
    return HolderOfSetAsideFile(AsideFileOf(legacy)) == SetAsideFileHolder::Migration;
}

/** Whether the wallet name `extra` (as a migration recorded it) leads to
 *  the wallet path `path`. */
bool ExtraNameLeadsTo(const std::string& extra, const fs::path& path)
{
    const util::Result<fs::path> recorded{ResolveWalletPath(extra)};
    return recorded && LeadToSameEntry(*recorded, path);
}

/** Whether the migration of the wallet `noted` (as its note spells it)
 *  makes an extra wallet at the wallet path `path`. */
bool NotedMigrationMakes(const std::string& noted, const fs::path& path)
{
    const std::string prefix{noted.empty() ? std::string{MIGRATION_DEFAULT_PREFIX} : noted};
    return ExtraNameLeadsTo(prefix + "_watchonly", path) || ExtraNameLeadsTo(prefix + "_solvables", path);
}

/** The wallet whose migration named its extra `extra` so, by that
 *  migration's spelling; `fallback` where it cannot tell (the default
 *  prefix stands for a wallet without a name as well). */
std::string MigratedSpelling(const std::string& extra, const std::string& fallback)
{
    for (const std::string_view suffix : {std::string_view{"_watchonly"}, std::string_view{"_solvables"}}) {
        if (extra.size() <= suffix.size() || !extra.ends_with(suffix)) continue;
        const std::string stem{extra.substr(0, extra.size() - suffix.size())};
        return stem == MIGRATION_DEFAULT_PREFIX ? fallback : stem;
    }
    return fallback;
}

/** The interrupted migration the note beside the extra wallet's folder
 *  `path` names, while that wallet's name no longer leads to the
 *  migration's files (its legacy folder moved away, say) and the file at
 *  `path` holds nothing of anyone's yet (no file, an empty one, or one
 *  with no record or only the migration's mark): the extra of a migration
 *  killed at whatever step it was made. None otherwise; a wallet of the
 *  user's at the name is never taken for the migration's. */
std::optional<UnfinishedExtra> NotedUnfinishedExtra(const fs::path& path,
                                                    const std::vector<std::string>& migrated_names)
{
    const std::optional<std::string> noted{ReadExtraNote(path)};
    // The note may spell the migrated wallet otherwise than the name asked
    // for (by an absolute path, or through a link): it is matched by where
    // its extra's name leads.
    if (!noted || (std::find(migrated_names.begin(), migrated_names.end(), *noted) == migrated_names.end() &&
                   !NotedMigrationMakes(*noted, path)))
        return std::nullopt;
    // Where the legacy file is aside at the name, its record (looked at
    // first) tells whether the extra is that migration's.
    const std::optional<LegacyPlace> place{PlaceOf(*noted)};
    std::error_code ec;
    if (place && (fs::exists(AsideFileOf(place->legacy), ec) || ReadMigrationRecord(place->legacy)))
        return std::nullopt;
    std::vector<MigrationExtra> ignored;
    const MadeFile content{Inspect(SQLiteFilePath(path), ignored)};
    if (content != MadeFile::Absent && content != MadeFile::Incomplete) return std::nullopt;
    return UnfinishedExtra{*noted, std::nullopt, /*elsewhere=*/true};
}

/** The migration the note beside the extra's folder `path` names, looked
 *  up from the folder the note lies in: the note and the record spell
 *  their names as the migrating node does, from its wallets folder, which
 *  holds the extra, while the path asked for may come from another wallets
 *  folder (another node's, or this one's through a link). The migration
 *  must still be there (its legacy file aside and its record listing the
 *  extra at `path`), and the file at `path`, if any, the one it recorded. */
std::optional<UnfinishedExtra> NoteAnchoredExtra(const fs::path& path, bool file_there,
                                                 const std::optional<compat::FileIdentity>& there)
{
    const std::optional<std::string> noted{ReadExtraNote(path)};
    if (!noted) return std::nullopt;
    fs::path extra{path};
    if (!extra.has_filename()) extra = extra.parent_path();
    const fs::path folder{extra.parent_path()};
    const auto from_folder{[&](const std::string& spelled) {
        const fs::path named{spelled};
        if (named.empty()) return folder;
        return named.is_absolute() ? named : folder / named;
    }};
    const fs::path migrated_at{from_folder(*noted)};
    const std::optional<LegacyPlace> place{PlaceOf(fs::PathToUtf8(migrated_at))};
    std::error_code ec;
    if (!place || !fs::exists(AsideFileOf(place->legacy), ec)) return std::nullopt;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    if (!record || record->completed) return std::nullopt;
    const auto listed{
        std::find_if(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& e) {
            const fs::path at{from_folder(e.name)};
            return at.lexically_normal() == extra.lexically_normal() || LeadToSameEntry(at, extra);
        })};
    if (listed == record->extras.end()) return std::nullopt;
    // Named as this node reaches the migrated wallet: by the note's own
    // spelling where that leads there, by its path otherwise.
    const util::Result<fs::path> own{ResolveWalletPath(*noted)};
    const bool same{own && (*own == migrated_at || LeadToSameEntry(*own, migrated_at))};
    const std::string shown{same ? *noted : fs::PathToUtf8(migrated_at)};
    // Copied since: told by the steps by hand, as the record's look tells it.
    if (std::optional<std::string> copied{CopiedInterruptedMigration(shown)}) {
        return UnfinishedExtra{shown, std::move(copied)};
    }
    const std::optional<compat::FileIdentity> recorded{Recorded(listed->device, listed->inode)};
    if (file_there && recorded && there != recorded) return std::nullopt;
    return UnfinishedExtra{shown, std::nullopt, /*elsewhere=*/false, MigrationRunsOn(place->legacy)};
}

/** The wallet whose migration runs now (in this node or another sharing
 *  the wallets folder) and would name an extra wallet `name` (the wallet's
 *  name with an extra's suffix); none otherwise. Only the record and the
 *  legacy file's lock are looked at. */
std::optional<std::string> MigrationRunningWithExtraName(const std::string& name)
{
    for (const std::string& migrated : MigratedNamesOfExtra(name)) {
        if (MigrationRunningError(migrated)) return migrated;
    }
    return std::nullopt;
}

std::optional<UnfinishedExtra> FindUnfinishedExtra(const std::string& name)
{
    const std::vector<std::string> migrated_names{MigratedNamesOfExtra(name)};
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) return std::nullopt;
    std::error_code ec;
    const fs::path file{SQLiteFilePath(*path)};
    const bool file_there{fs::exists(fs::symlink_status(file, ec))};
    const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(fs::PathToUtf8(file))};
    for (const std::string& migrated : migrated_names) {
        const std::optional<LegacyPlace> place{PlaceOf(migrated)};
        if (!place || !fs::exists(AsideFileOf(place->legacy), ec)) continue;
        const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
        // The extras a completed migration's record still names are whole.
        if (!record || record->completed) continue;
        const auto extra{
            std::find_if(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& e) {
                return e.name == name || ExtraNameLeadsTo(e.name, *path);
            })};
        if (extra == record->extras.end()) continue;
        // Told by the migration's own spelling of the wallet, as its record
        // names the extra (the list may reach it by another).
        const std::string told{extra->name == name ? migrated : MigratedSpelling(extra->name, migrated)};
        // The migration's files copied since (its legacy file aside no
        // longer the one its record names): no load takes it back by
        // itself, whatever the extra's file is (whole, empty, or not made
        // yet), so the way out is the steps by hand.
        if (std::optional<std::string> copied{CopiedInterruptedMigration(migrated)}) {
            return UnfinishedExtra{told, std::move(copied)};
        }
        const std::optional<compat::FileIdentity> recorded{Recorded(extra->device, extra->inode)};
        // A file of another identity is not the migration's, whatever its
        // name.
        if (file_there && recorded && there != recorded) continue;
        return UnfinishedExtra{told, std::nullopt, /*elsewhere=*/false, MigrationRunsOn(place->legacy)};
    }
    if (std::optional<UnfinishedExtra> anchored{NoteAnchoredExtra(*path, file_there, there)}) return anchored;
    return NotedUnfinishedExtra(*path, migrated_names);
}

} // namespace

std::string ShownWalletName(const std::string& name) { return name.empty() ? std::string{"\"\""} : name; }

std::optional<bilingual_str> UnfinishedExtraOfInterruptedMigration(const std::string& name)
{
    const std::optional<UnfinishedExtra> found{FindUnfinishedExtra(name)};
    if (!found) return std::nullopt;
    // Told as for a marked extra whose migration's files are elsewhere.
    if (found->elsewhere) return BegunByInterruptedMigration(name, found->migrated);
    const std::string shown{ShownWalletName(found->migrated)};
    if (found->copied) {
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s was begun by an interrupted migration of wallet %s and is not loaded. %s", name, shown,
            *found->copied));
    }
    // Told as a creation there is: a running migration is neither
    // interrupted nor to be taken back, and holds the wallet until it ends.
    if (found->running) {
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet %s is not loaded: a migration of wallet %s is running (in this node or in another "
            "sharing "
            "its wallets folder) and makes that wallet. Wait for that migration to finish, then load wallet "
            "%s (the node that migrates loads it itself).",
            name, shown, name));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s was begun by an interrupted migration of wallet %s, which stopped while that wallet "
        "was made, so it holds no wallet yet and is not loaded. Do not create a wallet in its place: "
        "loading wallet %s takes that migration back (and removes what it made of %s), and "
        "migratewallet %s then migrates it again.",
        name, shown, shown, name, shown));
}

namespace {

//! Whether this node runs the migration of wallet `migrated` itself, under
//! whatever spelling of its name.
bool RunsMigrationOf(WalletContext& context, const std::string& migrated)
{
    std::vector<std::string> running;
    {
        LockGuard lock{context.loaded_wallets_mutex};
        for (const auto& [name, height] : context.running_migrations)
            running.push_back(name);
    }
    const util::Result<fs::path> path{ResolveWalletPath(migrated)};
    return std::any_of(running.begin(), running.end(), [&](const std::string& name) {
        if (name == migrated) return true;
        const util::Result<fs::path> other{ResolveWalletPath(name)};
        return path && other && LeadToSameEntry(*path, *other);
    });
}

} // namespace

std::optional<bilingual_str> ExtraOfMigrationRunningElsewhere(WalletContext& context, const std::string& name)
{
    const std::optional<UnfinishedExtra> found{FindUnfinishedExtra(name)};
    if (!found || !found->running || found->elsewhere || found->copied) return std::nullopt;
    // The migrating node's own load of its extra goes on.
    if (RunsMigrationOf(context, found->migrated)) return std::nullopt;
    // A migration being taken back never loads it: the take-back keeps
    // what another process holds.
    if (const std::optional<LegacyPlace> place{PlaceOf(found->migrated)}) {
        const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
        if (record && record->undoing) return std::nullopt;
    }
    return UnfinishedExtraOfInterruptedMigration(name);
}

std::optional<bilingual_str> MigrationRunningError(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    // A migration locks the legacy file before its first read of it, well
    // before its record is begun: the lock alone tells that it runs.
    if (!place) return std::nullopt;
    std::error_code ec;
    // Without an aside file or a record the place is the wallet's path: its
    // legacy file is the one a migration that has just begun holds.
    for (const fs::path& file : {AsideFileOf(place->legacy), BDBFilePath(place->legacy)}) {
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        // Only a legacy file is held so: a loaded wallet's database at the
        // name is not a migration's. The lock is looked at first, so that
        // a file no one holds is not read.
        if (HolderOfSetAsideFile(file) != SetAsideFileHolder::Migration || !IsBDBFile(file)) continue;
        const std::string shown{ShownWalletName(name)};
        return BilingualFromText(tinyformat::FormatToString(
            "Error: A migration of wallet %s is running (in this node or in another sharing its wallets "
            "folder), and holds its legacy wallet file; nothing was changed here. Wait for that migration to "
            "finish: wallet %s is then a descriptor wallet (the node that migrates loads it itself), or its "
            "legacy wallet again if that migration fails.",
            shown, shown));
    }
    return std::nullopt;
}

std::optional<bilingual_str> HeldElsewhereDuringOwnMigration(WalletContext& context, const std::string& name)
{
    const std::optional<UnfinishedExtra> found{FindUnfinishedExtra(name)};
    if (!found || !found->running || !RunsMigrationOf(context, found->migrated)) return std::nullopt;
    if (!DatabaseHeldElsewhere(name)) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Wallet %s is loaded by another program or node, so this node's migration of wallet %s could not "
        "load it: unload it there, then load it here with loadwallet \"%s\".",
        name, ShownWalletName(found->migrated), name));
}

std::optional<bilingual_str> CreationAtUnfinishedExtraError(const std::string& name)
{
    std::optional<UnfinishedExtra> found{FindUnfinishedExtra(name)};
    // A running migration that has not named this extra in its record yet
    // may still make it: the name is that migration's until it ends.
    if (!found) {
        const std::optional<std::string> migrating{MigrationRunningWithExtraName(name)};
        if (!migrating) return std::nullopt;
        found = UnfinishedExtra{*migrating, std::nullopt, /*elsewhere=*/false, /*running=*/true};
    }
    // Where the migration's files are not at its wallet's name, no load
    // takes it back from here: a creation is not held up for it.
    if (found->elsewhere) return std::nullopt;
    const std::string shown{ShownWalletName(found->migrated)};
    // A running migration is neither interrupted nor to be taken back: a
    // load of its wallet meets its lock until it ends.
    if (found->running) {
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot create the wallet \"%s\": a migration of wallet %s is running (in this node or in "
            "another "
            "sharing its wallets folder) and makes a wallet of that name. Nothing was made. Wait for that "
            "migration to finish: the name is then the migration's wallet, so create the wallet under "
            "another "
            "name.",
            name, shown));
    }
    // Past its commit the migration is not taken back: the load of its
    // wallet completes it, and the wallet at this name is the migration's.
    if (!found->copied && CommittedMigrationAwaitingCompletion(found->migrated)) {
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot create the wallet \"%s\": a migration of wallet %s made a wallet of that name and "
            "stopped after its commit, before it was done; the next load of wallet %s completes that "
            "migration, and the wallet \"%s\" is then the migration's. Nothing was made. Load wallet %s to "
            "complete the migration (wallet \"%s\" is loaded with it), then create your wallet under another "
            "name.",
            name, shown, shown, name, shown, name));
    }
    if (found->copied) {
        return BilingualFromText(
            tinyformat::FormatToString("Cannot create the wallet \"%s\": its name is that of a wallet an "
                                       "interrupted migration of wallet "
                                       "%s began, and nothing was made. %s",
                                       name, shown, *found->copied));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot create the wallet \"%s\": an interrupted migration of wallet %s began a wallet of that name "
        "and stopped while it was made; a wallet created there would be taken for that migration's and keep "
        "wallet %s from being taken back. Nothing was made. Load wallet %s first: that takes the migration "
        "back (and removes what it made of %s); then create the wallet \"%s\", or migrate wallet %s again.",
        name, shown, shown, shown, name, name, shown));
}

std::optional<bilingual_str> WaitingExtraCreationError(const std::string& name, const char* what)
{
    for (const std::string& migrated : MigratedNamesOfExtra(name)) {
        const std::optional<LegacyPlace> place{PlaceOf(migrated)};
        if (!place) continue;
        const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
        if (!record || !RecordWaitsForCompletion(*record)) continue;
        if (std::none_of(record->extras.begin(), record->extras.end(),
                         [&](const MigrationExtra& e) { return e.name == name; }))
            continue;
        // The record names the extra by its file's identity, and its
        // hold keeps the blocks that file needs: a wallet made at its
        // name would stand where the migration's is put back.
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot %s the wallet \"%s\": the record of the committed migration of %s still waits for "
            "the load of the wallet that migration made under that name, and keeps the blocks it needs "
            "from pruning. Nothing was made. Put the migration's folder of \"%s\" back, then load it "
            "with "
            "loadwallet \"%s\" (its load ends its part of the record); or, if it is gone for good, "
            "remove the record %s by hand, which ends the hold.",
            what, name, WalletPhrase(migrated), name, name, fs::PathToUtf8(RecordFileOf(place->legacy))));
    }
    return std::nullopt;
}

std::optional<bilingual_str> MigrationSetAsideInFolderError(const std::string& name, const fs::path& folder,
                                                            const fs::path& shown_folder, const char* what)
{
    // A wallet in a folder sets its file aside in the folder; a legacy
    // wallet that is a single file sets it aside beside itself, and its
    // migration makes the folder at the wallet's name.
    std::error_code ec;
    fs::path aside{AsideFileOf(shown_folder / WALLET_FILE_NAME)};
    if (!fs::exists(fs::symlink_status(AsideFileOf(folder / WALLET_FILE_NAME), ec))) {
        fs::path single{shown_folder.lexically_normal()};
        if (single.filename().empty()) single = single.parent_path();
        aside = AsideFileOf(single);
        if (!fs::exists(fs::symlink_status(aside, ec))) return std::nullopt;
    }
    const std::string shown{ShownWalletName(name)};
    // A migration of the name that runs is waited for: a load would only
    // tell the same.
    if (MigrationRunningError(name)) {
        return BilingualFromText(
            tinyformat::FormatToString("Cannot %s the wallet %s: a migration of wallet %s is running (in "
                                       "this node or in another sharing "
                                       "its wallets folder), and its folder holds '%s', the legacy wallet "
                                       "file that migration set aside. "
                                       "Nothing was made. Wait for that migration to finish: wallet %s is "
                                       "then a descriptor wallet, or its "
                                       "legacy wallet again if that migration fails.",
                                       what, shown, shown, fs::PathToUtf8(aside), shown));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot %s the wallet %s: its folder holds '%s', the legacy wallet file a migration of wallet %s set "
        "aside (a migration that runs, or was interrupted and is being or waits to be taken back); a wallet "
        "made there would keep the legacy wallet from its name. Nothing was made. Load wallet %s first (that "
        "takes an interrupted migration back, and tells of one that runs), or %s the wallet under another "
        "name.",
        what, shown, fs::PathToUtf8(aside), shown, shown, what));
}

std::optional<std::string> InterruptedMigrationOfExtra(const std::string& name)
{
    const std::optional<UnfinishedExtra> found{FindUnfinishedExtra(name)};
    if (!found || found->copied) return std::nullopt;
    return found->migrated;
}

namespace {

/** The wallet other than `name` that the extra `extra` of the record beside
 *  `name`'s legacy file belongs to: the wallet its name was made after
 *  (a migration names its extras after the wallet it migrates), while that
 *  wallet is there (its folder or file, with or without a record of its
 *  own naming the extra). A copy's record names the extras of the wallet
 *  it was copied from. None otherwise. */
std::optional<std::string> OtherRecordNaming(const std::string& name, const MigrationExtra& extra)
{
    for (const std::string_view suffix : EXTRA_SUFFIXES) {
        if (extra.name.size() <= suffix.size() || !extra.name.ends_with(suffix)) continue;
        std::string owner{extra.name.substr(0, extra.name.size() - suffix.size())};
        if (owner == MIGRATION_DEFAULT_PREFIX) owner.clear();
        const util::Result<fs::path> own{ResolveWalletPath(name)};
        const util::Result<fs::path> other{ResolveWalletPath(owner)};
        if (!own || !other || LeadToSameEntry(*own, *other)) continue;
        std::error_code ec;
        if (fs::symlink_status(*other, ec).type() == fs::file_type::not_found) continue;
        return ShownWalletName(owner);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> CopiedInterruptedMigration(const std::string& name)
{
    const std::optional<LegacyPlace> place{PlaceOf(name)};
    if (!place) return std::nullopt;
    const fs::path aside{AsideFileOf(place->legacy)};
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(aside, ec)) || !IsBDBFile(aside)) return std::nullopt;
    // A legacy wallet at the wallet's own name is no copied migration's
    // unfinished database: its migration was taken back (by hand, its
    // record left), or the record is another's. The way out for a copied
    // migration, removing the file at the name, would lose that wallet; the
    // file at the aside name is told as another where it is met.
    if (fs::is_regular_file(fs::symlink_status(place->legacy, ec)) && IsBDBFile(place->legacy))
        return std::nullopt;
    const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
    if (!record) return std::nullopt;
    const std::optional<compat::FileIdentity> set_aside{
        Recorded(record->legacy.device, record->legacy.inode)};
    if (!set_aside || compat::IdentityOfEntry(fs::PathToUtf8(aside)) == set_aside) return std::nullopt;
    // A copy of a migration that committed, with its extras (no other
    // wallet's record names them), holds its complete wallet and extras:
    // its load completes it here as in the folder it came from. A take-back
    // by hand would leave the extras' coins in the legacy wallet too.
    if (!record->undoing && record->committing.value_or(true) &&
        std::none_of(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& extra) {
            return OtherRecordNaming(name, extra).has_value();
        })) {
        std::vector<MigrationExtra> ignored;
        if (Inspect(place->made, ignored) == MadeFile::Complete) return std::nullopt;
    }
    std::string extras;
    std::string others;
    for (const MigrationExtra& extra : record->extras) {
        const util::Result<fs::path> path{ResolveWalletPath(extra.name)};
        const std::string shown_extra{fs::PathToUtf8(path ? *path : fs::path{extra.name})};
        // A copy's record names the extras of the wallet it was copied
        // from: they are that wallet's (its own record may still name
        // them), and the copy's steps never touch them.
        if (const std::optional<std::string> owner{OtherRecordNaming(name, extra)}) {
            others += tinyformat::FormatToString(
                " Leave '%s' where it is: a migration of wallet %s made it and named it after that wallet, "
                "so it is that wallet's, not this copy's (load wallet %s to complete or take back a "
                "migration "
                "of it).",
                shown_extra, *owner, *owner);
            continue;
        }
        extras += tinyformat::FormatToString("%s'%s'", extras.empty() ? "" : ", ", shown_extra);
    }
    const std::string shown{name.empty() ? std::string{"\"\""} : name};
    return tinyformat::FormatToString(
               "The migration of wallet %s was interrupted, and its files were copied since (to another "
               "disk, say): "
               "they are no longer the files its record '%s' names, so the migration is not taken back by "
               "itself. "
               "The legacy wallet is whole in '%s'. To take the migration back by hand, with the node not "
               "using "
               "wallet %s: remove '%s' (and its -journal) and '%s'%s, rename '%s' to '%s', then load or "
               "migrate "
               "wallet %s again.",
               shown, fs::PathToUtf8(RecordFileOf(place->legacy)), fs::PathToUtf8(aside), shown,
               fs::PathToUtf8(place->legacy), fs::PathToUtf8(RecordFileOf(place->legacy)),
               extras.empty() ? std::string{}
                              : ", move the folders of the wallets the migration began (" + extras +
                                    ") out of the wallets directory",
               fs::PathToUtf8(aside), fs::PathToUtf8(place->legacy), shown) +
           others;
}

namespace {

//! Whether `path` lies in this node's wallets folder (at any depth).
bool WithinWalletsFolder(const fs::path& path)
{
    const fs::path wallet_dir{ResolveWalletDir()};
    for (fs::path folder{path.parent_path()}; !folder.empty(); folder = folder.parent_path()) {
        std::error_code ec;
        if (fs::equivalent(folder, wallet_dir, ec) && !ec) return true;
        if (folder == folder.parent_path()) break;
    }
    return false;
}

} // namespace

void SettleLoadedExtra(WalletContext& context, WalletDatabase& database)
{
    const fs::path extra_file{database.FilePath()};
    if (extra_file.empty()) return;
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(extra_file))};
    if (!identity) return;
    const fs::path extra{extra_file.parent_path()};
    // Only the node whose wallets folder holds the extra settles it: the
    // record holds that node's blocks, which another node's load (by a
    // path into that folder) keeps nothing of.
    if (!WithinWalletsFolder(extra)) return;
    const std::optional<compat::FileIdentity> made_as{MigrationMadeAs(database)};
    // The migration that began it: the one its note names (spelled from the
    // folder holding the extra, as the migrating node spells it), else the
    // wallet its name was made after, beside it.
    std::vector<fs::path> candidates;
    if (const std::optional<std::string> noted{ReadExtraNote(extra)}) {
        const fs::path named{*noted};
        if (named.empty()) {
            candidates.push_back(extra.parent_path());
        } else {
            candidates.push_back(named.is_absolute() ? named : fs::path{extra.parent_path() / named});
        }
    }
    const std::string folder_name{fs::PathToUtf8(extra.filename())};
    for (const std::string_view suffix : EXTRA_SUFFIXES) {
        if (folder_name.size() <= suffix.size() || !folder_name.ends_with(suffix)) continue;
        const std::string stem{folder_name.substr(0, folder_name.size() - suffix.size())};
        candidates.push_back(extra.parent_path() / stem);
        if (stem == MIGRATION_DEFAULT_PREFIX) candidates.push_back(extra.parent_path());
    }
    for (const fs::path& migrated_at : candidates) {
        const std::string migrated{fs::PathToUtf8(migrated_at)};
        const std::optional<LegacyPlace> place{PlaceOf(migrated)};
        if (!place) continue;
        const std::optional<MigrationRecord> record{ReadMigrationRecord(place->legacy)};
        if (!record || !RecordWaitsForCompletion(*record)) continue;
        const auto named{
            std::find_if(record->extras.begin(), record->extras.end(),
                         [&](const MigrationExtra& e) { return IdentityOfExtra(e) == identity; })};
        // A copy of the migration's file (a new identity) still carries the
        // identity the migration made it with: at that extra's name it is
        // that extra, put back, and settles the record as the original.
        const auto copied{
            std::find_if(record->extras.begin(), record->extras.end(), [&](const MigrationExtra& e) {
                return made_as && IdentityOfExtra(e) == made_as &&
                       ExtraPathOf(migrated_at, e).filename() == extra.filename();
            })};
        const auto settled{named != record->extras.end() ? named : copied};
        if (settled == record->extras.end()) continue;
        // A migration still running (its own loads of its extras) ends its
        // record itself.
        std::error_code ec;
        const fs::path aside{AsideFileOf(place->legacy)};
        if (fs::exists(aside, ec) && HolderOfSetAsideFile(aside) == SetAsideFileHolder::Migration) return;
        // One whose folder was away at the completion still carries the
        // migration's mark: it is the user's wallet now.
        std::string marked;
        if (database.NewBatch()->Read(MIGRATION_OF, marked) && !EraseMigrationMark(*database.NewBatch()))
            LogAtWarning("Failed to erase the migration's mark from wallet %s\n", fs::PathToUtf8(extra));
        if (SettleExtrasInRecord(place->legacy, {*IdentityOfExtra(*settled)}, migrated_at)) {
            LogAtInfo("Wallet %s was the last wallet of the completed migration of %s to load: its record "
                      "is gone\n",
                      fs::PathToUtf8(extra), migrated);
            RecheckWaitingMigrations(context);
        }
        return;
    }
}

std::optional<bilingual_str> MigrationRunningElsewhereError(WalletContext& context, const std::string& name)
{
    if (RunsMigrationOf(context, name)) return std::nullopt;
    return MigrationRunningError(name);
}

} // namespace wallet
