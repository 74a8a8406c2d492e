// Where a file that a caller asks the node to write at a path of its choice
// (an export) may go: never over the node's own files and folders, nor over
// anything that is not a regular file.
#ifndef ZARNOCK_NODE_RPC_EXPORT_DESTINATION_H
#define ZARNOCK_NODE_RPC_EXPORT_DESTINATION_H

#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/interfaces/chain.h>
#include <util/files/fs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace node {
struct NodeContext;

/** What an export must never replace, as the node's chain interface lists
 *  it (the node's files and folders and the wallet directory's); none
 *  without one, where only the kind of the entry is checked. */
std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const NodeContext& node);

/** Why the entry `name` of the folder open as `folder` must not be
 *  written: it is named as a side file ("<x>-journal", "-wal", "-shm") of
 *  an existing SQLite database file <x> there, whoever's it is and whether
 *  in use or not, which the database's engine would take as that
 *  database's own (a journal is played back into it, or removed). None for
 *  any other name. */
std::optional<std::string> DatabaseSideFileRefusal(int folder, const std::string& name);

/** Whether `name` is one the wallets give the records they keep beside
 *  their databases and read back at a later load or migration
 *  (util::IsWalletRecordFileName: a migration's set-aside legacy file, its
 *  record and the notes naming its extra wallets, the marks of a database
 *  being made or restored), or the temporary of a whole-file save of one. */
bool IsWalletRecordName(std::string_view name);

/** Why the entry `name` of the held folder must not be written by an
 *  export, present or absent: the name is a wallet record's
 *  (IsWalletRecordName) and the folder holds a wallet (an entry
 *  "wallet.dat" is there, a wallet folder whose wallet no one has loaded
 *  included), or `wallets_folder`: the caller knows it as a folder whose
 *  wallets a node lists (a single-file wallet and the notes of a
 *  migration's extra wallets lie at its top). A migration makes those
 *  names for itself and takes a file it finds at one for an earlier
 *  migration's. None for any other name or folder. */
std::optional<std::string> WalletRecordNameRefusal(const compat::HeldFolder& folder, const std::string& name,
                                                   bool wallets_folder);

//! The refusal of a destination named as a side file of the database file
//! `database` that no connection holds.
std::string DatabaseSideFileText(const std::string& database);

/** The file that the path `given` of an export's option names: a relative
 *  one is taken from the network data directory `datadir` as it is now, in
 *  the folder this node locked there wherever it was moved since it ran (so
 *  the name leads where the node's files are, not to a folder gone from the
 *  old name). Throws "<what> cannot contain a NUL character" for a path
 *  holding one. */
fs::path ExportPath(const fs::path& datadir, std::string_view given, const std::string& what);

/** Why a file that a caller asks for must not be written at `destination`
 *  (absolute), or no value when it may: its folder is reached once and the
 *  entry there judged as JudgeExportPlace does (no regular file, one of
 *  `kept` or in a folder of `kept` kept whole, another node's folder), the
 *  path spelled in a folder kept whole refused too; or it cannot be looked
 *  at. A named pipe there is never opened for reading or writing, so one
 *  without a reader never holds the caller. A regular file of the caller's
 *  (an earlier export) may be replaced. */
std::optional<std::string> ExportDestinationRefusal(const fs::path& destination,
                                                    const std::vector<interfaces::NodeFile>& kept);

/** Why the folder of `destination` (absolute), looked up once, is no
 *  place for a file that a caller asks for: it lies in the data folder of
 *  another node, or the name is a lock file's or that of a file the node
 *  keeps in its moved data folder (UserFileFolderRefusal against `kept`).
 *  None when the folder cannot be opened, as the write then fails itself. */
std::optional<std::string> OtherNodeDestinationRefusal(const fs::path& destination,
                                                       const std::vector<interfaces::NodeFile>& kept);

/** Why the held folder, where it lies now, is no place for an export's
 *  entry `name`: it lies in another node's data folder or in one of the
 *  node's own folders of `kept` kept whole, or `name` is a lock file's or a
 *  kept file's there (followed up from the descriptor, never by a path), or
 *  it lies in a wallet folder or a wallets folder (WalletFolderAround, the
 *  entry `name` itself not counted).
 *  Made again just before an install, as a folder above the held one may
 *  have been moved meanwhile without any change to the held folder itself,
 *  and once more after it. With `given_folder` (the destination's folder as
 *  the caller named it), then: the path no longer leads to the held folder
 *  (compat::FolderMovedReason), as a file named there would be reported
 *  where it is not. */
std::optional<std::string> HeldFolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                             const std::vector<interfaces::NodeFile>& kept,
                                             const fs::path& given_folder = {});

/** A wallet folder or a wallets folder that a destination lies in, as
 *  WalletFolderAround finds it. */
struct WalletFolderFinding
{
    //! The folder, as its descriptor leads to it now.
    std::string folder;
    //! What marks it, in words: "a wallet database in use, '<file>'" (told
    //! where this node has the database open; `locked_file` else).
    std::string holds;
    //! Whether it is a wallets folder (a running node marks it so) rather
    //! than a wallet folder (it holds a wallet database itself).
    bool wallets{false};
    //! The destination's folder, where the file (named as a wallet's
    //! database) would make it a new wallet folder in `folder`; else empty.
    std::string new_wallet_folder;
    //! Whether `folder` is told by the mark a running node puts on the
    //! wallets folder it holds (MarkWalletsFolder), not by what it holds;
    //! `holds` is then empty.
    bool marked{false};
    //! The wallet's database that another program holds a lock on, which
    //! marks the folder (the text says so); empty where this node has it
    //! open.
    std::string locked_file;
};

/** Marks the folder open as `fd` as the wallets folder this running
 *  program holds: a shared record lock on the folder's open file
 *  description, which lasts while that stays open and goes with the
 *  program, so that another program can tell the folder is a running
 *  node's even while none of its wallets is loaded (IsMarkedByOthers).
 *  The folder's identity is kept as this program's own mark until
 *  ForgetWalletsFolderMark. False (errno set) when the lock cannot be
 *  taken. */
bool MarkWalletsFolder(int fd);

/** Gives up this program's own mark of the folder open as `fd` (marked by
 *  MarkWalletsFolder), before that descriptor is closed: a folder at that
 *  identity later, another program's, is not taken for this one's. */
void ForgetWalletsFolderMark(int fd);

/** Whether the folder open as `fd` bears the mark of a wallets folder held
 *  by a running program other than this one: a record lock of another open
 *  file description covers it, and it is not a folder this program marked.
 *  Tested without taking a lock, so two programs looking at once never see
 *  each other's look as a mark. */
bool IsMarkedByOthers(int fd);

/** The marked wallets folder (IsMarkedByOthers) that the destination's
 *  folder `folder` (absolute), as it is spelled, lies in or is: each folder
 *  on the path, from `folder` itself up to the root, the words taken as
 *  they are ("..": the folder before), each reached with the links on its
 *  path followed, so that a link inside a wallets folder counts as the
 *  folder it stands in. The entry `name` named as a wallet's database in a
 *  folder directly in a marked one would make a new wallet folder there.
 *  None when no folder on the path is marked before one of `own` (this
 *  node's own folders, whose checks are the kept lists') is met. */
std::optional<WalletFolderFinding> MarkedWalletsFolderOnPath(const fs::path& folder, const std::string& name,
                                                             const std::vector<compat::FileIdentity>& own);

/** The wallet folder or wallets folder that the entry `name` of the held
 *  folder lies in, told by what the folders hold, never by a path: walking
 *  up from the held folder through "..", the nearest folder that holds a
 *  wallet database in use (an entry "wallet.dat" that a node holds locked
 *  as a loaded wallet's, or this node has open, and that is an SQLite file
 *  of the application id `application_id` gives, asked only once such a
 *  file is met; that engine's "-journal", "-wal" or "-shm" file alone marks
 *  nothing, as a copy of a wallet folder takes them along) is a wallet
 *  folder, and one that a running node marks as its wallets folder
 *  (IsMarkedByOthers) is a wallets folder, whatever it holds. A wallet
 *  folder one level down makes nothing of the folder above it: a wallet
 *  loaded by its path may lie anywhere (straight under /tmp, say), and
 *  only the mark tells a node lists the folder. A copy of
 *  a wallet's database that no one holds (a user's backup named
 *  "wallet.dat") marks nothing. A file named as a wallet's
 *  database in a folder directly in a wallets folder would make a new
 *  wallet folder there. The entry `ignored` of the held folder is not
 *  counted (the export or backup put there already, once it was named; an
 *  empty one before, when whatever is at the name counts). None when no folder up is one, or
 *  when the held folder lies in one of `own` (this node's own folders, whose
 *  checks are the kept lists'). The walk stops at the root, at a folder met
 *  twice, or after a few hundred levels. */
std::optional<WalletFolderFinding> WalletFolderAround(const compat::HeldFolder& folder,
                                                      const std::string& name, const std::string& ignored,
                                                      const std::vector<compat::FileIdentity>& own,
                                                      const std::function<uint32_t()>& application_id);

//! The refusal of a WalletFolderFinding, in words for a command's text.
std::string WalletFolderReason(const WalletFolderFinding& found);

/** The whole refusal text of a destination `target` in a wallet folder or a
 *  wallets folder, when nothing was written yet: "Cannot write <target>:
 *  <reason>; nothing was written there. Choose a path outside the wallet
 *  folder." ("wallets folder" for a wallets folder, or where a new wallet
 *  folder would be made). */
std::string WalletFolderRefusalText(const std::string& target, const WalletFolderFinding& found);

/** The identities of the node's own folders among `kept`: the data folders
 *  its lock files lie in (OwnDataFolders) and the folders it keeps whole. */
std::vector<compat::FileIdentity> OwnFolderIdentities(const std::vector<interfaces::NodeFile>& kept);

struct ExportVerdict;

/** What an export's destination was when it was judged: where its held
 *  folder lay and the stamp of the entry at its name (none: nothing was
 *  there). */
class ExportJudgement
{
public:
    //! The identity of the entry judged at the name; none when it was free.
    std::optional<compat::FileIdentity> Entry() const
    {
        return m_entry ? std::optional{m_entry->identity} : std::nullopt;
    }

    /** Whether the entry at `name` of `folder` is still the judged one,
     *  never renamed, linked or changed since (so every look at the name
     *  in between saw it), and, with `folder_too`, the folder lies where it
     *  was judged, neither renamed nor exchanged (other files coming into
     *  it or going are no change at the name). */
    bool Holds(const compat::HeldFolder& folder, const std::string& name, bool folder_too) const;

private:
    friend ExportVerdict JudgeExportPlace(const compat::HeldFolder&, const std::string&,
                                          const std::vector<interfaces::NodeFile>&, bool, const fs::path&);
    std::optional<compat::FolderPlace> m_folder;
    std::optional<compat::EntryStamp> m_entry;
};

//! What JudgeExportPlace found at an export's destination.
struct ExportVerdict
{
    //! The stamps judged, when the destination may be written.
    std::optional<ExportJudgement> judgement;
    //! Why it must not be, in words for the command's text.
    std::optional<std::string> refusal;
    //! The wallet folder or wallets folder it lies in, when that is why
    //! (the command then gives WalletFolderRefusalText).
    std::optional<WalletFolderFinding> wallet_folder;
    //! Only a free name was wanted, and an entry is there (nothing else was
    //! looked at).
    bool taken{false};
};

/** Judges the entry `name` of the held folder as an export's destination:
 *  the stamps of the folder and of the entry (opened once without following
 *  a link) are taken first, then every refusal is made on the folder's
 *  descriptor and on that entry's, never by a path; with `free_only`, any
 *  entry there ends the judgement (`taken`). A folder or entry that changed
 *  while it was judged is judged again, a few times at most; neither a
 *  judgement nor a refusal is given when it never held still. The
 *  destination's folder as the caller named it, `given_folder` (absolute;
 *  empty: not known), is looked at by its words too
 *  (MarkedWalletsFolderOnPath), as a link in a wallets folder leads out of
 *  it. */
ExportVerdict JudgeExportPlace(const compat::HeldFolder& folder, const std::string& name,
                               const std::vector<interfaces::NodeFile>& kept, bool free_only,
                               const fs::path& given_folder = {});

/** Judges once the entry `name` of the held folder as the destination of
 *  an export to `target` (for the texts): the folder's refusals are made on
 *  its descriptor, the entry is opened once without following a link and
 *  every refusal of it is made on that descriptor. A folder or entry that
 *  changed while it was judged is judged again, a few times at most.
 *  Throws the command's refusals, or "Cannot write <target>: what was there
 *  changed while it was written; nothing was removed. Try again.". */
ExportJudgement JudgeExportDestination(const compat::HeldFolder& folder, const std::string& name,
                                       const std::vector<interfaces::NodeFile>& kept,
                                       const std::string& target);

/** For tests: `hook` runs with the name of the step ("judged" once the
 *  destination's entry was taken for the checks, "looked" once they passed,
 *  "written" once the new file is complete, before its install); an empty
 *  one removes it. */
void SetExportStepHook(std::function<void(const std::string&)> hook);

//! Runs the hook of SetExportStepHook, if any, for the step `step`.
void RunExportStepHook(const std::string& step);

/** Writes `data` as the map file `target` (absolute) that a caller asked
 *  for: refused first, before anything is written, where the node must not
 *  write (the folder of `target` reached once, then judged on its
 *  descriptor as JudgeExportDestination does against `kept`); else written to a new
 *  file in the folder of `target` (without a name where the file system
 *  allows, so a kill leaves nothing), synced, and put at `target`, the
 *  directory synced, so that a crash or a failed write leaves the old file
 *  or the new one whole. Only the entry judged at `target` before the write
 *  is replaced (an earlier regular file); where nothing was there, the name
 *  is taken only while it is still free. Anything else put at that name
 *  while the map was written keeps it, and the export is refused with
 *  "Cannot write <target>: what was there changed while it was written;
 *  nothing was removed. Try again.". A folder that the path no longer leads
 *  to once the map is written, or once it is named (moved away by the user,
 *  or another folder put at that path), keeps nothing of it either: "Cannot
 *  write <target>: its folder '<folder>' was moved while it was written
 *  (it is now at '<where>'). Nothing of it is left on disk. Try again.".
 *  Throws the texts of the command, with the file, the cause and the way
 *  out; the new file is removed on every failure. */
void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept);

} // namespace node

#endif // ZARNOCK_NODE_RPC_EXPORT_DESTINATION_H
