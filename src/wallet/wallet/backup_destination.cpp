// The copy of a backup is renamed over its destination, so a destination
// that is a database file in use (or a file SQLite keeps beside one) would
// be replaced under its wallet: the wallet would go on writing into the
// unlinked old file, and its keys would be on disk nowhere. Every loaded
// wallet's files are checked, not only those of the wallet being backed up.
#include <wallet/wallet/backup_destination.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/other_node_folder.h>
#include <node/rpc/export_destination.h>
#include <util/base/syserror.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/ondisk_name.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <wallet/db/backup_file.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/named_wallets.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

//! What SQLite may keep beside a database file, appended to its name.
constexpr std::array<std::string_view, 3> SIDE_FILE_SUFFIXES{"-journal", "-wal", "-shm"};

//! The data file and its side files.
void AddWithSideFiles(const fs::path& data_file, std::vector<fs::path>& files)
{
    files.push_back(data_file);
    for (const std::string_view suffix : SIDE_FILE_SUFFIXES) {
        fs::path side{data_file};
        side += std::string{suffix};
        files.push_back(std::move(side));
    }
}

/** The destination as the system resolves it (made absolute, its ".."
 *  steps left for the system, which takes one after a link out of the
 *  link's target) and canonical (links followed, the last one included). */
std::vector<fs::path> ResolvedForms(const fs::path& destination)
{
    std::error_code ec;
    fs::path absolute{fs::absolute(destination, ec)};
    std::vector<fs::path> forms;
    if (!ec) forms.push_back(std::move(absolute));
    forms.push_back(CanonicalPath(destination));
    return forms;
}

//! Whether two file names are one name on a file system that folds case
//! (`folds_case`) or on one that does not.
bool SameName(const std::string& a, const std::string& b, bool folds_case)
{
    return folds_case ? fsnames::EqualFoldingCase(a, b) : a == b;
}

/** The name of the database file that a file named `name` would be a side
 *  file of, when it ends in a side file's suffix (compared as the file
 *  system compares names); none otherwise. */
std::optional<std::string> MainFileNameOf(const std::string& name, bool folds_case)
{
    for (const std::string_view suffix : SIDE_FILE_SUFFIXES) {
        if (name.size() <= suffix.size()) continue;
        const std::string end{name.substr(name.size() - suffix.size())};
        if (SameName(end, std::string{suffix}, folds_case))
            return name.substr(0, name.size() - suffix.size());
    }
    return std::nullopt;
}

//! Whether `name` is the database file `file_name` or one of its side
//! files, compared the way the folder's file system compares names.
bool NamesFileOrSideFile(const std::string& name, const std::string& file_name, bool folds_case)
{
    if (SameName(name, file_name, folds_case)) return true;
    const std::optional<std::string> main_name{MainFileNameOf(name, folds_case)};
    return main_name && SameName(*main_name, file_name, folds_case);
}

//! Whether the file name is that of a wallet's database file or of one of
//! its side files, compared the way the folder's file system compares names.
bool IsWalletFileName(const fs::path& name, bool folds_case)
{
    return NamesFileOrSideFile(name.native(), WALLET_FILE_NAME, folds_case);
}

//! The canonical path spelled as its folders list it; the canonical path
//! when the spelling cannot be told.
fs::path Spelled(const fs::path& path)
{
    const fs::path canonical{CanonicalPath(path)};
    const util::Result<fs::path> spelled{fsnames::OnDiskSpelling(canonical)};
    return spelled ? *spelled : canonical;
}

/** Whether one of the folders above `path` is the wallet directory: the
 *  same directory by device and inode (as a bind mount of it or another
 *  path to it shows), or one of the wallet directory's own spellings. */
bool InsideWalletDir(const fs::path& path, const fs::path& wallet_dir,
                     const std::vector<fs::path>& dir_spellings)
{
    if (!path.has_relative_path()) return false;
    fs::path up{path.parent_path()};
    while (true) {
        for (const fs::path& spelling : dir_spellings) {
            if (up == spelling) return true;
        }
        std::error_code ec;
        if (fs::equivalent(up, wallet_dir, ec)) return true;
        if (!up.has_relative_path()) return false;
        up = up.parent_path();
    }
}

//! Whether the folder holding `path` is the wallet directory itself.
bool DirectlyInWalletDir(const fs::path& path, const fs::path& wallet_dir,
                         const std::vector<fs::path>& dir_spellings)
{
    const fs::path parent{path.parent_path()};
    for (const fs::path& spelling : dir_spellings) {
        if (parent == spelling) return true;
    }
    std::error_code ec;
    return fs::equivalent(parent, wallet_dir, ec);
}

//! The UTF-8 text of a path for a refusal, or a stand-in.
std::string Shown(const fs::path& path)
{
    try {
        return fs::PathToUtf8(path);
    } catch (const std::exception&) {
        return "(a path that is not UTF-8)";
    }
}

//! Whether the regular file at `path` starts as an SQLite database file
//! does, any program's.
bool HasDatabaseHead(const fs::path& path)
{
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return false;
    char head[util::SQLITE_FILE_HEADER.size()];
    struct stat status;
    const bool read{::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    ::pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head))};
    ::close(fd);
    return read && std::string_view{head, sizeof(head)} == util::SQLITE_FILE_HEADER;
}

/** Why the existing file `file` must not be replaced by reason of its
 *  lock: another program (another node, say) holds it the way a wallet
 *  holds its database, or this process has it open. The test takes no
 *  lock that a holder could miss and closes no descriptor of a file that
 *  this process has open. `what` names the file in the refusal. */
std::optional<std::string> LockRefusal(const fs::path& file, const std::string& what)
{
    switch (compat::ProbeFileRecords(file.native())) {
    case compat::RecordLockProbe::Free:
        return std::nullopt;
    case compat::RecordLockProbe::Held:
        // Only a database file is told as a database connection's: any
        // program may lock a file of another kind. (Held: no descriptor of
        // this process is open on it, so a look at its head drops no lock.)
        if (HasDatabaseHead(file)) {
            return tinyformat::FormatToString("%s is locked by another database connection, in this or "
                                              "another program (a wallet in use)",
                                              what);
        }
        return tinyformat::FormatToString("%s is held with a lock by another running program (a running "
                                          "node's log, PID, cookie, settings or configuration file, perhaps)",
                                          what);
    case compat::RecordLockProbe::OpenHere:
        return tinyformat::FormatToString("%s is open in this program", what);
    case compat::RecordLockProbe::Failed:
        break;
    }
    const int error{errno};
    if (error == ENOENT) return std::nullopt;
    return tinyformat::FormatToString("the lock of %s cannot be tested: %s", what, SystemErrorText(error));
}

/** Why writing `destination` would take a file from a database that some
 *  connection, of this or of another program, holds: the destination
 *  itself is held, or it is named like a side file of a database file that
 *  is held (replacing a journal takes the database's recovery away, and a
 *  journal placed beside it would be played back into it), or of one that
 *  no one holds, whose next open takes the file as its own. */
std::optional<std::string> HeldFileRefusal(const fs::path& destination, const fs::path& file)
{
    const fs::path held{Spelled(file)};
    std::error_code ec;
    if (fs::is_regular_file(held, ec)) {
        if (auto why{LockRefusal(held, tinyformat::FormatToString("the file '%s'", Shown(held)))}) {
            return why;
        }
    }
    const fs::path spelled{Spelled(destination)};
    if (!spelled.has_filename()) return std::nullopt;
    const bool folds_case{fsnames::FoldsCase(spelled.parent_path())};
    const std::optional<std::string> main_name{MainFileNameOf(spelled.filename().native(), folds_case)};
    if (!main_name) return std::nullopt;
    const fs::path main_file{Spelled(spelled.parent_path() / fs::path{std::filesystem::path{*main_name}})};
    if (!fs::is_regular_file(main_file, ec)) return std::nullopt;
    if (auto why{
            LockRefusal(main_file, tinyformat::FormatToString("it is named as a side file of '%s', which",
                                                              Shown(main_file)))}) {
        return why;
    }
    // A database no one has open takes the file as its own at its next
    // open (a journal is played back into it, or removed), whoever's it is.
    if (HasDatabaseHead(main_file)) return node::DatabaseSideFileText(Shown(main_file));
    return std::nullopt;
}

/** The wallet database file in `wallet_dir` that the existing file at
 *  `destination` is another hard link of: a "wallet.dat" at any depth, or
 *  a legacy wallet file at the top. Links to directories are not followed,
 *  as the wallet directory's own listing does not follow them either. */
std::optional<fs::path> LinkedWalletFile(const fs::path& destination, const fs::path& wallet_dir)
{
    std::error_code ec;
    fs::recursive_directory_iterator it{wallet_dir, fs::directory_options::skip_permission_denied, ec};
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const bool named_as_wallet{it->path().filename() == WALLET_FILE_NAME};
        if (!named_as_wallet && it.depth() != 0) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || !fs::equivalent(it->path(), destination, entry_ec)) continue;
        if (named_as_wallet || IsBDBFile(it->path())) return it->path();
    }
    return std::nullopt;
}

/** Why the path cannot be trusted to name the entry it seems to: one of
 *  its steps, as given or with its links followed, reaches an entry whose
 *  spelling on disk cannot be told, or reaches an existing entry that its
 *  folder lists under another spelling. Where a file system folds case in
 *  ways this program does not (letters beyond ASCII), through some drivers
 *  with an inode for each spelling, no comparison of names or of identities
 *  would see which file such a path replaces. */
std::optional<std::string> SpellingRefusal(const fs::path& destination)
{
    for (const fs::path& path : ResolvedForms(destination)) {
        const util::Result<fs::path> spelled{fsnames::OnDiskSpelling(path)};
        if (!spelled) {
            return tinyformat::FormatToString("its spelling on disk cannot be told: %s",
                                              util::ResultErrorMessage(spelled).untranslated);
        }
        if (*spelled != path) {
            return tinyformat::FormatToString("it reaches the existing entry '%s' under another spelling",
                                              Shown(*spelled));
        }
    }
    return std::nullopt;
}

//! The identity of the file or folder at the path, links followed.
std::optional<compat::FileIdentity> IdentityOf(const fs::path& path)
{
    return compat::IdentityOf(path.native());
}

/** A directory entry that writing the backup may replace: the folder, the
 *  name in it, and whether that folder's file system folds case. */
struct Entry
{
    fs::path folder;
    std::string name;
    bool folds_case;
};

/** The entries the backup's rename may replace: the one the destination
 *  names and, when the destination is a link, the file it leads to (see
 *  ResolvedForms). A path that ends in a folder step names no file. */
std::vector<Entry> EntriesOf(const fs::path& destination)
{
    std::vector<Entry> entries;
    for (const fs::path& path : ResolvedForms(destination)) {
        const fs::path name{path.filename()};
        if (name.empty() || name == "." || name == "..") continue;
        const fs::path folder{path.parent_path()};
        entries.push_back({folder, name.native(), fsnames::FoldsCase(folder)});
    }
    return entries;
}

//! Whether the entry's folder is the folder that holds `file` (the same
//! folder by device and inode, however each path reaches it).
bool InFolderOf(const Entry& entry, const fs::path& file)
{
    const std::optional<compat::FileIdentity> folder{IdentityOf(entry.folder)};
    return folder && folder == IdentityOf(file.parent_path());
}

/** Whether the entry is the wallet file `known` itself (the same file by
 *  device and inode, as another hard link or a link to it shows), or lies
 *  in that file's folder (the folder its path reaches now, or the one it
 *  was in when this node saw it) under the name of that file or of one of
 *  its side files. */
bool IsFileOrSideFile(const Entry& entry, const KnownWalletFile& known)
{
    const std::optional<compat::FileIdentity> file{IdentityOf(known.file)};
    if (file && file == IdentityOf(entry.folder / fs::path{std::filesystem::path{entry.name}})) return true;
    if (!NamesFileOrSideFile(entry.name, known.file.filename().native(), entry.folds_case)) return false;
    if (InFolderOf(entry, known.file)) return true;
    return known.seen_folder && IdentityOf(entry.folder) == known.seen_folder;
}

//! Whether the entry is the node's file `file`, reached through its path as
//! listed or through the links on it (a configuration file that is a link
//! is read from the link's target, there or not).
bool IsNodeFile(const Entry& entry, const fs::path& file)
{
    for (const fs::path& path : {file, LinkTarget(file)}) {
        if (SameName(entry.name, path.filename().native(), entry.folds_case) && InFolderOf(entry, path))
            return true;
    }
    return false;
}

//! Whether the destination, or one of the folders above it, is `folder`.
bool LiesIn(const fs::path& destination, const compat::FileIdentity& folder)
{
    for (const fs::path& path : ResolvedForms(destination)) {
        for (fs::path up{path};; up = up.parent_path()) {
            if (IdentityOf(up) == folder) return true;
            if (!up.has_relative_path()) break;
        }
    }
    return false;
}

/** Why the destination would take the place of the database file (or of a
 *  side file) of a wallet this node can name, loaded or not, in its wallet
 *  directory, in its start-up list or seen since it started, wherever links
 *  and mounts put it. The file that a wallet's "wallet.dat" links to may
 *  bear any name, so every destination is compared. */
std::optional<std::string> NamedWalletRefusal(WalletContext& context, const fs::path& wallet_dir,
                                              const std::vector<Entry>& entries)
{
    const std::optional<std::vector<KnownWalletFile>> files{NamedWalletFiles(context, wallet_dir)};
    if (!files) return "the wallets of the start-up list cannot be read";
    for (const KnownWalletFile& known : *files) {
        for (const Entry& entry : entries) {
            if (IsFileOrSideFile(entry, known)) {
                return tinyformat::FormatToString("it is the file '%s' of a wallet that this node can load, "
                                                  "or one of that file's side files",
                                                  Shown(known.file));
            }
        }
    }
    return std::nullopt;
}

/** Why the destination would replace a file the node keeps, or would lie
 *  in a folder the node fills with files of its own naming. */
std::optional<std::string> NodeFileRefusal(interfaces::Chain* chain, const fs::path& destination,
                                           const std::vector<Entry>& entries)
{
    if (!chain) return std::nullopt;
    for (const interfaces::NodeFile& node_file : chain->getNodeFiles()) {
        if (node_file.lock_file) continue;
        if (node_file.whole_folder) {
            const std::optional<compat::FileIdentity> folder{IdentityOf(node_file.path)};
            if (folder && LiesIn(destination, *folder)) {
                return tinyformat::FormatToString("it lies in the node's own folder '%s'",
                                                  Shown(node_file.path));
            }
            continue;
        }
        for (const Entry& entry : entries) {
            if (IsNodeFile(entry, node_file.path)) {
                return tinyformat::FormatToString("it is the node's own file '%s'", Shown(node_file.path));
            }
        }
    }
    return std::nullopt;
}

//! Why the destination is a file of a wallet loaded or being loaded here.
std::optional<std::string> LoadedWalletRefusal(WalletContext& context, const CWallet& wallet,
                                               const fs::path& destination)
{
    std::vector<std::shared_ptr<CWallet>> loaded{CopyLoadedWallets(context)};
    bool addressed_listed{false};
    for (const std::shared_ptr<CWallet>& other : loaded) addressed_listed |= other.get() == &wallet;
    const auto check_wallet = [&](const CWallet& checked) -> std::optional<std::string> {
        if (const auto file{SameFileAmong(destination, DatabaseFilesOf(checked))}) {
            return tinyformat::FormatToString("it is the file '%s' of the loaded wallet \"%s\"",
                                              fs::PathToUtf8(*file), checked.GetName());
        }
        return std::nullopt;
    };
    if (!addressed_listed) {
        if (auto why{check_wallet(wallet)}) return why;
    }
    for (const std::shared_ptr<CWallet>& other : loaded) {
        if (auto why{check_wallet(*other)}) return why;
    }
    for (const fs::path& wallet_path : WalletPathsBeingLoaded()) {
        std::vector<fs::path> files;
        AddWithSideFiles(BDBFilePath(wallet_path), files);
        if (const auto file{SameFileAmong(destination, files)}) {
            return tinyformat::FormatToString("it is the file '%s' of the wallet being loaded from '%s'",
                                              fs::PathToUtf8(*file), fs::PathToUtf8(wallet_path));
        }
    }
    return std::nullopt;
}

/** Why the destination is a wallet's file in the wallet directory: named
 *  like a wallet's database file or one of its side files at any depth, or
 *  a legacy wallet file at the top, reached by any path. */
std::optional<std::string> WalletDirRefusal(const fs::path& wallet_dir, const fs::path& destination)
{
    std::error_code ec;
    fs::path dir_lexical{fs::absolute(wallet_dir, ec).lexically_normal()};
    while (!dir_lexical.has_filename() && dir_lexical.has_relative_path()) {
        dir_lexical = dir_lexical.parent_path();
    }
    const std::vector<fs::path> dir_spellings{dir_lexical, CanonicalPath(wallet_dir), Spelled(wallet_dir)};
    const std::vector<fs::path> dest_spellings{fs::absolute(destination, ec).lexically_normal(),
                                               CanonicalPath(destination), Spelled(destination)};
    const auto refuse_in_dir = [&] {
        return tinyformat::FormatToString("it names a wallet database file in the wallet directory '%s'",
                                          fs::PathToUtf8(wallet_dir));
    };
    for (const fs::path& dest : dest_spellings) {
        if (!dest.has_filename() || !InsideWalletDir(dest, wallet_dir, dir_spellings)) continue;
        // "WALLET.DAT" is a wallet's file where the folder folds case.
        if (IsWalletFileName(dest.filename(), fsnames::FoldsCase(dest.parent_path()))) return refuse_in_dir();
        // A legacy wallet may be a single file of any name at the top.
        if (DirectlyInWalletDir(dest, wallet_dir, dir_spellings) && fs::is_regular_file(dest, ec) &&
            IsBDBFile(dest)) {
            return refuse_in_dir();
        }
    }
    // Another hard link of a wallet's file, whose own name says nothing.
    if (fs::is_regular_file(destination, ec) && fs::hard_link_count(destination, ec) > 1 && !ec) {
        if (const auto file{LinkedWalletFile(destination, wallet_dir)}) {
            return tinyformat::FormatToString("it is another name of the wallet database file '%s'",
                                              fs::PathToUtf8(*file));
        }
    }
    return std::nullopt;
}

std::optional<std::string> Refusal(WalletContext& context, const CWallet& wallet, const fs::path& destination)
{
    if (auto why{LoadedWalletRefusal(context, wallet, destination)}) return why;
    if (auto why{SpellingRefusal(destination)}) return why;
    const std::vector<Entry> entries{EntriesOf(destination)};
    const fs::path wallet_dir{context.args ? ResolveWalletDir(*context.args) : ResolveWalletDir()};
    if (!wallet_dir.empty()) {
        if (auto why{WalletDirRefusal(wallet_dir, destination)}) return why;
        if (auto why{NamedWalletRefusal(context, wallet_dir, entries)}) return why;
    }
    if (auto why{NodeFileRefusal(context.chain, destination, entries)}) return why;
    // The wallets of other programs, wherever their wallet directories are.
    return HeldFileRefusal(destination, destination);
}

//! The path of a name or path text as the system spells it.
fs::path Native(const std::string& text) { return fs::path{std::filesystem::path{text}}; }

/** This node's own folders and its wallet directory, and the folders of
 *  its own wallets (`wallet`, the loaded ones and those it knows), which
 *  are left to the checks of its kept files and wallets, as they allow a
 *  backup beside its own wallets. */
std::vector<compat::FileIdentity> OwnWalletFolders(WalletContext& context, const CWallet& wallet)
{
    const std::vector<interfaces::NodeFile> node_files{context.chain ? context.chain->getNodeFiles()
                                                                     : std::vector<interfaces::NodeFile>{}};
    std::vector<compat::FileIdentity> own{node::OwnFolderIdentities(node_files)};
    const auto add_folder_of = [&](const fs::path& file) {
        if (const std::optional<compat::FileIdentity> id{IdentityOf(file.parent_path())}) own.push_back(*id);
    };
    // The folders of this node's own wallets, wherever they lie: loaded, or
    // known to it (made, restored or loaded since the start, in its wallet
    // directory or its start-up list).
    for (const fs::path& file : DatabaseFilesOf(wallet))
        add_folder_of(file);
    for (const std::shared_ptr<CWallet>& loaded : CopyLoadedWallets(context)) {
        for (const fs::path& file : DatabaseFilesOf(*loaded))
            add_folder_of(file);
    }
    const fs::path wallet_dir{context.args ? ResolveWalletDir(*context.args) : ResolveWalletDir()};
    if (!wallet_dir.empty()) {
        if (const std::optional<compat::FileIdentity> id{IdentityOf(wallet_dir)}) own.push_back(*id);
        if (const std::optional<std::vector<KnownWalletFile>> files{NamedWalletFiles(context, wallet_dir)}) {
            for (const KnownWalletFile& known : *files) {
                add_folder_of(known.file);
                if (known.seen_folder) own.push_back(*known.seen_folder);
            }
        }
    }
    return own;
}

/** The wallet folder or wallets folder of another node's (or of none
 *  running) that the entry `name` of the held folder lies in
 *  (node::WalletFolderAround): told by the wallet databases it holds, or by
 *  the mark a running node puts on its wallets folder. This node's own
 *  folders (OwnWalletFolders) are not counted. The entry `ignored` is not
 *  counted (the copy, once named). */
std::optional<node::WalletFolderFinding> ForeignWalletFolder(WalletContext& context, const CWallet& wallet,
                                                             const compat::HeldFolder& folder,
                                                             const std::string& name,
                                                             const std::string& ignored)
{
    return node::WalletFolderAround(folder, name, ignored, OwnWalletFolders(context, wallet),
                                    WalletApplicationId);
}

/** The marked wallets folder of a running node's (node::MarkedWalletsFolderOnPath) that the backup's
 *  folder `parent`, as the caller spelled it, lies in: a link in that folder leads the copy out of it, yet
 *  the node lists and loads the wallet through the link. A relative path is taken from the working folder,
 *  as the copy takes it. */
std::optional<node::WalletFolderFinding> MarkedWalletsFolderNamed(WalletContext& context,
                                                                  const CWallet& wallet,
                                                                  const fs::path& parent,
                                                                  const std::string& name)
{
    std::error_code ec;
    const fs::path absolute{parent.is_absolute() ? parent : fs::current_path(ec) / parent};
    if (ec) return std::nullopt;
    return node::MarkedWalletsFolderOnPath(absolute, name, OwnWalletFolders(context, wallet));
}

/** Why an entry `name` of the folder whose chain of folders up (itself
 *  first) is `chain` is no place for a backup, by the node's folder
 *  `kept` that the node keeps whole: the folder lies in it, or `name` is that
 *  folder's own name while nothing stands there yet (a backup put there
 *  keeps the node from making the folder, an index's or a snapshot's coins,
 *  at a later start, which then calls the user's backup a leftover). */
std::optional<std::string> KeptFolderRefusal(const interfaces::NodeFile& kept,
                                             const std::vector<compat::FileIdentity>& chain,
                                             const std::string& name, bool folds_case)
{
    const std::optional<compat::FileIdentity> folder{IdentityOf(kept.path)};
    if (folder && std::find(chain.begin(), chain.end(), *folder) != chain.end())
        return tinyformat::FormatToString("it lies in the node's own folder '%s'", Shown(kept.path));
    if (!chain.empty() && SameName(name, kept.path.filename().native(), folds_case) &&
        IdentityOf(kept.path.parent_path()) == chain.front()) {
        return tinyformat::FormatToString("it is the name of the node's own folder '%s'", Shown(kept.path));
    }
    return std::nullopt;
}

/** The checks by identity of the entry `entry` of the held folder, named
 *  `name` (the destination's name, which what a rename took from there
 *  bore): the folder is the one the copy and its rename will use, whatever
 *  its path leads to by now; with `wallet_folders`, the wallet folder or
 *  wallets folder it lies in too (ForeignWalletFolder). */
std::optional<std::string> HeldRefusal(WalletContext& context, const CWallet& wallet,
                                       const compat::HeldFolder& folder, const std::string& entry,
                                       const std::string& name, bool wallet_folders)
{
    const std::optional<compat::FileIdentity> held{compat::IdentityOfDescriptor(folder.Descriptor())};
    if (!held) return tinyformat::FormatToString("its folder cannot be asked: %s", SystemErrorText(errno));
    std::optional<compat::FileIdentity> reached;
    struct stat status
    {
    };
    if (fstatat(folder.Descriptor(), entry.c_str(), &status, 0) == 0) {
        reached =
            compat::FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    }
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    const bool folds_case{through && fsnames::FoldsCase(Native(*through))};
    const auto is_file = [&](const fs::path& file, bool side_files) {
        if (reached && reached == IdentityOf(file)) return true;
        const bool named{side_files ? NamesFileOrSideFile(name, file.filename().native(), folds_case)
                                    : SameName(name, file.filename().native(), folds_case)};
        return named && IdentityOf(file.parent_path()) == held;
    };

    std::vector<std::shared_ptr<CWallet>> loaded{CopyLoadedWallets(context)};
    for (const CWallet* checked : {&wallet}) {
        for (const fs::path& file : DatabaseFilesOf(*checked)) {
            if (is_file(file, false)) {
                return tinyformat::FormatToString("it is the file '%s' of the loaded wallet \"%s\"",
                                                  Shown(file), checked->GetName());
            }
        }
    }
    for (const std::shared_ptr<CWallet>& other : loaded) {
        for (const fs::path& file : DatabaseFilesOf(*other)) {
            if (is_file(file, false)) {
                return tinyformat::FormatToString("it is the file '%s' of the loaded wallet \"%s\"",
                                                  Shown(file), other->GetName());
            }
        }
    }
    for (const fs::path& wallet_path : WalletPathsBeingLoaded()) {
        const fs::path file{BDBFilePath(wallet_path)};
        if (is_file(file, true)) {
            return tinyformat::FormatToString("it is the file '%s' of the wallet being loaded from '%s'",
                                              Shown(file), Shown(wallet_path));
        }
    }
    const std::vector<compat::FileIdentity> chain{compat::HeldFolderChain(folder)};
    const auto in_chain = [&](const std::optional<compat::FileIdentity>& id) {
        return id && std::find(chain.begin(), chain.end(), *id) != chain.end();
    };
    const fs::path wallet_dir{context.args ? ResolveWalletDir(*context.args) : ResolveWalletDir()};
    if (!wallet_dir.empty()) {
        if (in_chain(IdentityOf(wallet_dir)) && IsWalletFileName(Native(name), folds_case)) {
            return tinyformat::FormatToString("it names a wallet database file in the wallet directory '%s'",
                                              Shown(wallet_dir));
        }
        const std::optional<std::vector<KnownWalletFile>> files{NamedWalletFiles(context, wallet_dir)};
        if (!files) return "the wallets of the start-up list cannot be read";
        for (const KnownWalletFile& known : *files) {
            if (is_file(known.file, true) ||
                (known.seen_folder == held &&
                 NamesFileOrSideFile(name, known.file.filename().native(), folds_case))) {
                return tinyformat::FormatToString("it is the file '%s' of a wallet that this node can load, "
                                                  "or one of that file's side files",
                                                  Shown(known.file));
            }
        }
    }
    // A wallet record's name beside a wallet, or anywhere in the wallet
    // directory: absent until a migration or load makes it.
    if (std::optional<std::string> why{node::WalletRecordNameRefusal(
            folder, name, !wallet_dir.empty() && in_chain(IdentityOf(wallet_dir)))})
        return why;
    // A folder of another node's data (the nearest folder up that holds a
    // lock file is not one of this node's), whose files no list here names.
    const std::vector<interfaces::NodeFile> node_files{context.chain ? context.chain->getNodeFiles()
                                                                     : std::vector<interfaces::NodeFile>{}};
    if (std::optional<std::string> why{interfaces::UserFileFolderRefusal(folder, name, node_files)})
        return why;
    {
        for (const interfaces::NodeFile& node_file : node_files) {
            if (node_file.lock_file) continue;
            if (node_file.whole_folder) {
                if (std::optional<std::string> why{KeptFolderRefusal(node_file, chain, name, folds_case)})
                    return why;
                continue;
            }
            for (const fs::path& path : {node_file.path, LinkTarget(node_file.path)}) {
                if (SameName(name, path.filename().native(), folds_case) &&
                    IdentityOf(path.parent_path()) == held) {
                    return tinyformat::FormatToString("it is the node's own file '%s'",
                                                      Shown(node_file.path));
                }
            }
        }
    }
    // A file another running program holds with a lock (a node's log, PID,
    // cookie, settings or configuration file outside its data folders),
    // whose folder tells nothing of it.
    if (util::HeldByOthersLock(folder.Descriptor(), entry)) return util::HeldByOthersLockText();
    if (wallet_folders) {
        if (const std::optional<node::WalletFolderFinding> found{
                ForeignWalletFolder(context, wallet, folder, name, {})}) {
            return node::WalletFolderReason(*found);
        }
    }
    if (through) return HeldFileRefusal(Native(*through) / Native(name), Native(*through) / Native(entry));
    return std::nullopt;
}

/** Why the held folder, where it lies now, is no place for a backup named
 *  `name`: told by the folders it lies in alone (another node's data
 *  folder, a lock file's name, a folder the node keeps whole, this node's
 *  wallet directory under a wallet's file name, another node's wallet
 *  folder or marked wallets folder), walking up from its descriptor. */
std::optional<std::string> FolderPlaceRefusal(WalletContext& context, const CWallet& wallet,
                                              const compat::HeldFolder& folder, const std::string& name)
{
    const std::vector<interfaces::NodeFile> node_files{context.chain ? context.chain->getNodeFiles()
                                                                     : std::vector<interfaces::NodeFile>{}};
    if (std::optional<std::string> why{interfaces::UserFileFolderRefusal(folder, name, node_files)})
        return why;
    const std::vector<compat::FileIdentity> chain{compat::HeldFolderChain(folder)};
    const auto in_chain = [&](const std::optional<compat::FileIdentity>& id) {
        return id && std::find(chain.begin(), chain.end(), *id) != chain.end();
    };
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    const bool folds_case{through && fsnames::FoldsCase(Native(*through))};
    for (const interfaces::NodeFile& node_file : node_files) {
        if (!node_file.whole_folder || node_file.lock_file) continue;
        if (std::optional<std::string> why{KeptFolderRefusal(node_file, chain, name, folds_case)}) return why;
    }
    // This node's own wallet directory, whose wallets it lists and loads: a
    // folder carried into it makes the copy one more of them.
    const fs::path wallet_dir{context.args ? ResolveWalletDir(*context.args) : ResolveWalletDir()};
    if (!wallet_dir.empty() && in_chain(IdentityOf(wallet_dir))) {
        // Judged outside it at first, the folder was carried in since.
        if (IsWalletFileName(Native(name), folds_case)) {
            const std::optional<std::string> now{compat::PathOfDescriptor(folder.Descriptor())};
            return tinyformat::FormatToString(
                "its folder was moved into the wallet directory '%s' while it was written%s, where the copy "
                "would be a wallet's database file",
                Shown(wallet_dir), now ? " (it is now at '" + *now + "')" : std::string{});
        }
    }
    if (std::optional<std::string> why{node::DatabaseSideFileRefusal(folder.Descriptor(), name)}) return why;
    // The copy itself is at the name by now: it is not counted.
    if (const std::optional<node::WalletFolderFinding> found{
            ForeignWalletFolder(context, wallet, folder, name, name)}) {
        return node::WalletFolderReason(*found);
    }
    return std::nullopt;
}

} // namespace

std::vector<fs::path> DatabaseFilesOf(const CWallet& wallet)
{
    std::vector<fs::path> files;
    if (!wallet.HasDatabase()) return files;
    const WalletDatabase& database{wallet.Database()};
    for (const fs::path& file : database.DataFiles()) files.push_back(file);
    const std::string data_file{database.FilePath()};
    if (!data_file.empty()) AddWithSideFiles(fs::path{data_file}, files);
    return files;
}

std::optional<fs::path> SameFileAmong(const fs::path& path, const std::vector<fs::path>& files)
{
    std::error_code ec;
    const bool exists{fs::exists(path, ec)};
    const fs::path canonical{CanonicalPath(path)};
    std::optional<fs::path> spelled;
    for (const fs::path& file : files) {
        std::error_code file_ec;
        if (exists && fs::exists(file, file_ec) && fs::equivalent(path, file, file_ec)) return file;
        const fs::path file_canonical{CanonicalPath(file)};
        if (file_canonical == canonical) return file;
        // Where the file system folds case, two spellings may be one file
        // with two inode numbers; their spellings on disk are one. Only
        // paths that differ in letter case alone are spelled out.
        if (!fsnames::EqualFoldingCase(file_canonical.native(), canonical.native())) continue;
        if (!spelled) spelled = Spelled(path);
        if (Spelled(file) == *spelled) return file;
    }
    return std::nullopt;
}

std::optional<std::string> BackupDestinationRefusal(WalletContext& context, const CWallet& wallet,
                                                    const fs::path& destination)
{
    try {
        return Refusal(context, wallet, destination);
    } catch (const std::exception& e) {
        return tinyformat::FormatToString("it cannot be checked: %s", e.what());
    }
}

bool CheckBackupDestination(WalletContext& context, const CWallet& wallet, const fs::path& destination)
{
    const std::optional<std::string> why{BackupDestinationRefusal(context, wallet, destination)};
    if (!why) return true;
    wallet.WalletLogPrintf("Refusing to write a backup to '%s': %s\n", Shown(destination), *why);
    return false;
}

} // namespace wallet

namespace wallet {

util::Result<BackupTarget> HoldBackupDestination(WalletContext& context, const CWallet& wallet,
                                                 const fs::path& destination)
{
    const auto refused = [&](const std::string& reason) -> util::Result<BackupTarget> {
        std::string why{reason};
        if (destination.is_relative()) {
            // The copy is made where the path leads from the node's own
            // working folder, which the caller may not know.
            std::error_code ec;
            const fs::path base{fs::current_path(ec)};
            if (!ec) {
                why += tinyformat::FormatToString(
                    " (a relative path is taken from the node's working folder '%s')", Shown(base));
            }
        }
        wallet.WalletLogPrintf("Refusing to write a backup to '%s': %s\n", Shown(destination), why);
        return util::Error{BilingualFromText(BackupRefusalText(Shown(destination), why))};
    };
    try {
        // The copy goes to the destination path itself; a folder is no
        // database file (the copy is not put inside it).
        const fs::path name{destination.filename()};
        if (name.empty() || name == "." || name == "..") return refused("it is a folder, not a file");
        const fs::path parent{destination.has_parent_path() ? destination.parent_path() : fs::path{"."}};
        BackupTarget target{compat::HeldFolder::Reach(parent.native()), name.native(), {}};
        if (!target.folder.IsOpen()) {
            return refused(tinyformat::FormatToString("its folder '%s' cannot be opened: %s", Shown(parent),
                                                      SystemErrorText(errno)));
        }
        // The entry the checks judge: only that very entry may be replaced
        // by the copy, whatever is put at the name later. The stamps of the
        // folder and of the entry tell afterwards that neither was renamed
        // (nor exchanged away and back) while the checks looked at the name.
        // The wallet's own write that the copy carries comes before the
        // folder is stamped: the first write after a load makes the
        // database's journal beside its file, which is no change by another.
        wallet.WriteBestBlockBeforeBackup();
        target.came_back.judged_taken = true;
        target.came_back.folder_stamp = compat::PlaceOfFolder(target.folder.Descriptor());
        if (!target.came_back.folder_stamp) {
            return refused(tinyformat::FormatToString("its folder '%s' cannot be looked at: %s",
                                                      Shown(parent), SystemErrorText(errno)));
        }
        target.came_back.entry_stamp = compat::StampOfEntry(target.folder.Descriptor(), target.name);
        if (!target.came_back.entry_stamp && errno != ENOENT) {
            return refused(tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno)));
        }
        const std::optional<compat::FileIdentity> judged{
            target.came_back.entry_stamp ? std::optional{target.came_back.entry_stamp->identity}
                                         : std::nullopt};
        RunBackupJudgedHook("judged");
        if (auto why{BackupEntryRefusal(target.folder, target.name)}) return refused(*why);
        if (auto why{Refusal(context, wallet, destination)}) return refused(*why);
        if (auto why{HeldRefusal(context, wallet, target.folder, target.name, target.name, false)})
            return refused(*why);
        if (auto why{BackupContentRefusal(target.folder, target.name)}) return refused(*why);
        std::optional<node::WalletFolderFinding> found{
            ForeignWalletFolder(context, wallet, target.folder, target.name, {})};
        if (!found) found = MarkedWalletsFolderNamed(context, wallet, parent, target.name);
        if (found) {
            wallet.WalletLogPrintf("Refusing to write a backup to '%s': %s\n", Shown(destination),
                                   node::WalletFolderReason(*found));
            return util::Error{BilingualFromText(node::WalletFolderRefusalText(Shown(destination), *found))};
        }
        RunBackupJudgedHook("looked");
        if (BackupEntryIdentity(target.folder, target.name) != judged ||
            !target.came_back.StampsHold(target.folder, target.name, true)) {
            // The folder itself moved away is told as such, not as a change
            // at the name.
            if (std::optional<std::string> moved{
                    compat::FolderMovedReason(target.folder.Descriptor(), parent.native())}) {
                return refused(*moved);
            }
            return refused(std::string{BACKUP_DESTINATION_CHANGED});
        }
        target.came_back.judged = judged;
        // Once the copy took a free name, where the held folder lies now is
        // judged again: it may have been carried away at the very naming.
        // The path as given must still lead to the held folder too: a copy
        // named in a folder moved away would be reported where it is not.
        target.came_back.place = [&context, &wallet,
                                  parent](const compat::HeldFolder& folder, const std::string&,
                                          const std::string& name) -> std::optional<std::string> {
            try {
                // The path first, the place last: a folder carried away
                // between the two looks with a link left at its old path
                // is judged where it went.
                const std::optional<std::string> moved{
                    compat::FolderMovedReason(folder.Descriptor(), parent.native())};
                if (std::optional<std::string> why{FolderPlaceRefusal(context, wallet, folder, name)})
                    return why;
                return moved;
            } catch (const std::exception& e) {
                return tinyformat::FormatToString("it cannot be checked: %s", e.what());
            }
        };
        // Just before the copy's exchange the entry at the destination is
        // checked the same way again, as the file at the destination's name.
        target.came_back.check = [&context, &wallet,
                                  destination](const compat::HeldFolder& folder, const std::string& entry,
                                               const std::string& name) -> std::optional<std::string> {
            try {
                std::optional<std::string> why{HeldRefusal(context, wallet, folder, entry, name, true)};
                if (why) {
                    wallet.WalletLogPrintf("Refusing to replace what was put at '%s' during the backup: %s\n",
                                           Shown(destination), *why);
                }
                return why;
            } catch (const std::exception& e) {
                return tinyformat::FormatToString("it cannot be checked: %s", e.what());
            }
        };
        return target;
    } catch (const std::exception& e) {
        return refused(tinyformat::FormatToString("it cannot be checked: %s", e.what()));
    }
}

} // namespace wallet
