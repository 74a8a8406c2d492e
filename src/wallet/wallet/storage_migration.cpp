// Moving a legacy wallet's records into SQLite: the first change a
// migration makes. The legacy file is set aside, not deleted, until the
// new database holds every record, so that a failure at any step gives the
// wallet its file back unchanged. Every move of the legacy file is
// exclusive: while its name is free, another process sharing the wallet
// directory may put a wallet there, and such a file is never replaced.
#include <wallet/wallet/wallet.h>

#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <wallet/migrate/migrate.h>
#include <wallet/wallet/created_files.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/migration.h>
#include <wallet/walletutil/walletutil.h>

#include <cerrno>
#include <system_error>

namespace wallet {

namespace {
bilingual_str Translatable(const char* text) { return BilingualFromLiteral(TranslatableLiteral{text}); }

void CommitParent(const fs::path& path)
{
    CommitDirectory(path.has_parent_path() ? path.parent_path() : fs::current_path());
}

std::string ErrorText(int err) { return std::error_code{err, std::generic_category()}.message(); }

//! `text` with each mention of `through` (the path by which the held folder
//! is reached) given as `shown`, the path the user knows.
bilingual_str ShownText(bilingual_str text, const std::string& through, const std::string& shown)
{
    if (through.empty()) return text;
    for (std::string* part : {&text.untranslated, &text.translated}) {
        for (size_t at = part->find(through); at != std::string::npos;
             at = part->find(through, at + shown.size()))
            part->replace(at, through.size(), shown);
    }
    return text;
}
} // namespace

bool CWallet::MigrateStorageToSQLite(bilingual_str& error, const fs::path& working_file)
{
    LockGuard lock{m_wallet_mutex};
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = Translatable("Error: This wallet already uses SQLite");
        return false;
    }

    // Every record, copied in read order into wiped buffers (they may hold
    // private keys). A cursor step that fails stops here: nothing has
    // changed yet.
    std::vector<std::pair<SerializeData, SerializeData>> records;
    {
        auto batch = m_database->NewBatch();
        auto cursor = batch->GetNewCursor();
        if (!cursor) {
            error = Translatable("Error: Unable to begin reading all records in the database");
            return false;
        }
        DatabaseCursor::Status status;
        for (;;) {
            DataStream key, value;
            status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::Record) break;
            records.emplace_back(SerializeData(key.begin(), key.end()),
                                 SerializeData(value.begin(), value.end()));
        }
        if (status != DatabaseCursor::Status::End) {
            error = Translatable("Error: Unable to read all records in the database");
            return false;
        }
    }

    // Every move and the new database are made in the folder the legacy
    // file was read in, which its database holds (`legacy_file` reaches the
    // file there), whatever a link on the wallet's path names by now; the
    // path the user gave (`shown_file`) is for texts.
    const fs::path shown_file{m_database->FilePath()};
    const auto* read = dynamic_cast<const BerkeleyRODatabase*>(m_database.get());
    const fs::path legacy_file{!working_file.empty() ? working_file : read ? read->OpenPath() : shown_file};
    m_database->Close();
    const fs::path aside = AsideFileOf(legacy_file);
    const fs::path shown_aside = AsideFileOf(shown_file);
    RunMigrationStepHook(MigrationStep::Aside);
    // A file under the aside name (one a killed migration set aside, say)
    // is never replaced.
    if (!compat::MoveFileExclusively(fs::PathToUtf8(legacy_file), fs::PathToUtf8(aside))) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to move the legacy wallet file %s aside to %s: %s", fs::PathToUtf8(shown_file),
            fs::PathToUtf8(shown_aside), ErrorText(errno)));
        return false;
    }
    CommitParent(legacy_file);

    // No usable wallets directory leaves no path for the new database. The
    // wallet path is the folder the legacy file lies in, or, for a wallet
    // that was a single file, the file's own name (a folder takes its place
    // there).
    const fs::path wallet_dir = ResolveWalletDir();
    const fs::path named_path =
        wallet_dir.empty() ? fs::path{} : fs::JoinOntoAbsolute(wallet_dir, fs::path{m_name});
    const fs::path wallet_path = named_path.empty()         ? fs::path{}
                                 : named_path == shown_file ? legacy_file
                                                            : fs::path{legacy_file.parent_path()};
    std::unique_ptr<WalletDatabase> legacy_db = std::move(m_database);
    // What the new database made: its file, held from its creation on, and
    // for a wallet that was a single file the directory in its place.
    CreatedWalletFiles made;
    // Undoes everything after the legacy file was set aside: the new
    // database's files go, the legacy file returns under its name and the
    // wallet reads it again. When another file took the name meanwhile (a
    // wallet that another process created or restored there), that file
    // stays and so does the legacy file under its aside name, which the
    // error gives; the wallet is then left without a database, as no path
    // reaches its file under its name.
    const auto restore = [&](const bilingual_str& why) {
        // This migration will not commit: a file found at the wallet's
        // path from now on is not its own.
        MarkMigrationUndoing(legacy_file);
        m_database.reset();
        made.Discard();
        error = why;
        if (!compat::MoveFileExclusively(fs::PathToUtf8(aside), fs::PathToUtf8(legacy_file))) {
            error += BilingualFromText(tinyformat::FormatToString(
                " The legacy wallet file stays at %s: it could not be moved back to %s: %s",
                fs::PathToUtf8(shown_aside), fs::PathToUtf8(shown_file), ErrorText(errno)));
            CommitParent(aside);
            WalletLogPrintf("Storage migration failed: %s\n", error.untranslated);
            return false;
        }
        CommitParent(legacy_file);
        // The legacy file is back: nothing is left to take back.
        RemoveMigrationRecord(legacy_file);
        m_database = std::move(legacy_db);
        WalletLogPrintf("Storage migration failed, the legacy wallet file is back in place: %s\n",
                        why.untranslated);
        return false;
    };

    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLite;
    DatabaseStatus status;
    bilingual_str db_error;
    std::unique_ptr<WalletDatabase> sqlite_db;
    RunMigrationStepHook(MigrationStep::NewDatabase);
    if (!wallet_path.empty()) {
        // The file is made exclusively: a creator under another spelling of
        // the path cannot write into it, nor this one into another's. A
        // creation that fails half way (a failed sync, say) takes its file
        // and journal away again, or a stale journal would be played into
        // the next database made here.
        if (const util::Result<fs::path> folder = made.MakeFolder(wallet_path); !folder) {
            db_error = util::ResultErrorMessage(folder);
        } else {
            sqlite_db = made.CreateDatabase(*folder, options, status, db_error);
        }
    }
    if (!sqlite_db) {
        // The creation's texts name the wallet's folder as the user knows it.
        return restore(db_error.untranslated.empty()
                           ? BilingualFromText("Error: Unable to create the SQLite database")
                           : ShownText(db_error, fs::PathToUtf8(wallet_path), fs::PathToUtf8(named_path)));
    }
    m_database = std::move(sqlite_db);

    {
        auto batch = m_database->NewBatch();
        if (!batch->TxnBegin()) {
            batch.reset();
            return restore(BilingualFromText("Error: Unable to begin a database transaction"));
        }
        const auto write_all = [&] {
            for (const auto& [key, value] : records) {
                if (!batch->WriteRaw(DataStream{std::span<const std::byte>{key}},
                                     DataStream{std::span<const std::byte>{value}}, /*overwrite=*/true)) {
                    return false;
                }
            }
            return WriteMigrationMark(*batch, {});
        };
        // The file as the user knows it, and the cause the failed write
        // left when it is one of storage (a full disk, an I/O error).
        const auto failed = [&](const char* what, int err) {
            const bool storage{err == ENOSPC || err == EIO || err == EDQUOT || err == EROFS};
            return ShownText(
                BilingualFromText(tinyformat::FormatToString(
                    "Error: Unable to %s the SQLite database '%s'%s", what, m_database->FilePath(),
                    storage ? " (" + SystemErrorText(err) + ")" : std::string{})),
                fs::PathToUtf8(wallet_path), fs::PathToUtf8(named_path));
        };
        errno = 0;
        if (!write_all()) {
            const bilingual_str why{failed("write a record to", errno)};
            batch->TxnAbort();
            batch.reset();
            m_database->Close();
            return restore(why);
        }
        errno = 0;
        if (!batch->TxnCommit()) {
            const bilingual_str why{failed("commit", errno)};
            batch.reset();
            m_database->Close();
            return restore(why);
        }
    }

    legacy_db.reset();
    return true;
}

} // namespace wallet
