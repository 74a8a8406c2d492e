#include <node/rpc/export_destination.h>

#include <compat/files.h>

#include <test/fixtures/file_lock_holder.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;

void WriteBytes(const sfs::path& path, const std::string& bytes)
{
    std::ofstream out{path, std::ios::binary};
    out << bytes;
}

//! The kind of the entry at `path` itself and, for a regular file, its bytes.
std::string EntryState(const sfs::path& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) return "absent";
    if (S_ISFIFO(entry.st_mode)) return "fifo";
    if (S_ISSOCK(entry.st_mode)) return "socket";
    if (S_ISDIR(entry.st_mode)) return "folder";
    if (S_ISLNK(entry.st_mode)) return "link to " + sfs::read_symlink(path).string();
    return "file " + ReadFileText(path);
}

//! The text the export throws, or no value when it wrote the file.
std::optional<std::string> Export(const sfs::path& target, const std::string& data,
                                  const std::vector<interfaces::NodeFile>& kept)
{
    try {
        node::WriteAsmapExport(target, std::as_bytes(std::span{data.data(), data.size()}), kept);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::nullopt;
}

/** A folder laid out like a node's: a file the node keeps, a folder it keeps
 *  whole, and the entries a caller may name, none of which is a regular file
 *  of the caller's but the earlier export. */
class AsmapExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteBytes(Dir() / "peers.dat", "the node's peers");
        sfs::create_directories(Dir() / "chainstate");
        WriteBytes(Dir() / "chainstate" / "CURRENT", "MANIFEST-000001\n");
        sfs::create_hard_link(Dir() / "peers.dat", Dir() / "another-name");
        WriteBytes(Dir() / "earlier.asmap", "an earlier export that is longer than the map");
        WriteBytes(Dir() / "user.file", "the user's bytes");
        sfs::create_symlink(Dir() / "user.file", Dir() / "link");
        ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0600), 0) << std::strerror(errno);
        sfs::create_directories(Dir() / "folder");
        MakeSocket(Dir() / "socket");
        // A wallet loaded from a path of its own, or another node's: in no
        // list the node keeps, known by its header or by its name.
        sfs::create_directories(Dir() / "elsewhere");
        WriteBytes(Dir() / "elsewhere" / "keys.db",
                   std::string{"SQLite format 3\0", 16} + "a wallet's records");
        WriteBytes(Dir() / "elsewhere" / "wallet.dat", "not yet a database");
        // Legacy wallet files, written in either byte order.
        WriteBytes(Dir() / "elsewhere" / "legacy-le.dat", LegacyWallet("\x62\x31\x05\x00"));
        WriteBytes(Dir() / "elsewhere" / "legacy-be.dat", LegacyWallet(std::string{"\x00\x05\x31\x62", 4}));
        // Another node's data folder, known by its lock file, with this
        // node's own data folder (holding its own lock file) inside it.
        sfs::create_directories(Other() / "chainstate");
        sfs::create_directories(Other() / "own");
        WriteBytes(Other() / ".lock", "");
        WriteBytes(Other() / "peers.dat", "the other node's peers");
        WriteBytes(Other() / "chainstate" / "CURRENT", "MANIFEST-000002\n");
        WriteBytes(Other() / "own" / ".lock", "");
        // The top of another node's data directory, whose lock file lies in
        // its network's subfolder, beside the top of this node's own.
        sfs::create_directories(Top() / "regtest");
        WriteBytes(Top() / "regtest" / ".lock", "");
        WriteBytes(Top() / "zarnock.conf", "server=1\n");
        sfs::create_directories(Dir() / "mine" / "regtest");
        WriteBytes(Dir() / "mine" / "regtest" / ".lock", "");
        // A settings file kept elsewhere, beside its lock file.
        WriteBytes(Dir() / "s.json", "{}");
        WriteBytes(Dir() / "s.json.lock", "");
    }

    //! A 4096-byte file with the legacy wallet file's magic number `magic`
    //! at offset 12.
    static std::string LegacyWallet(const std::string& magic)
    {
        std::string bytes(4096, '\x01');
        bytes.replace(12, 4, magic.data(), 4);
        return bytes;
    }

    sfs::path Other() const { return Dir() / "other"; }
    sfs::path Top() const { return Dir() / "top"; }

    void TearDown() override
    {
        if (m_socket >= 0) ::close(m_socket);
    }

    void MakeSocket(const sfs::path& path)
    {
        m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(m_socket, 0) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
            << std::strerror(errno);
    }

    const sfs::path& Dir() const { return m_dir.Path(); }

    std::vector<interfaces::NodeFile> Kept() const
    {
        return {{Dir() / "peers.dat", /*whole_folder=*/false},
                {Dir() / "chainstate", /*whole_folder=*/true},
                {Other() / "own" / ".lock", /*whole_folder=*/false, /*lock_file=*/true},
                {Dir() / "mine" / "regtest" / ".lock", /*whole_folder=*/false, /*lock_file=*/true}};
    }

    TempLogDir m_dir;
    int m_socket{-1};
};

//! Every entry under `dir` with its state.
std::vector<std::pair<sfs::path, std::string>> Entries(const sfs::path& dir)
{
    std::vector<std::pair<sfs::path, std::string>> entries;
    for (const sfs::directory_entry& entry : sfs::recursive_directory_iterator{dir})
        entries.emplace_back(entry.path(), EntryState(entry.path()));
    return entries;
}

TEST_F(AsmapExportTest, RefusesWhatIsNotTheCallersRegularFileAndReplacesAnEarlierExport)
{
    struct Case
    {
        std::string what;
        sfs::path target;
        //! The reason of the text thrown, or no value where the map is written.
        std::optional<std::string> reason;
        //! The whole text thrown, where it is not a refusal of the destination.
        std::optional<std::string> text{};
    };
    const std::string choose{". Choose another path"};
    const std::string peers{"it is the node's own file '" + (Dir() / "peers.dat").string() + "'" + choose};
    const std::string chainstate{"it lies in the node's own folder '" + (Dir() / "chainstate").string() +
                                 "'" + choose};
    const std::string legacy{"it is a legacy wallet file, which an export never replaces" + choose};
    const std::string other{"it lies in the data folder '" + Other().string() +
                            "' of another node (the folder holds its .lock file)" + choose};
    const std::string top{"it lies in the data folder '" + Top().string() +
                          "' of another node (its subfolder 'regtest' holds its .lock file)" + choose};
    const std::string top_network{"it lies in the data folder '" + (Top() / "regtest").string() +
                                  "' of another node (the folder holds its .lock file)" + choose};
    const std::string lock_name{
        "its name ends in \".lock\", as lock files' names do: a file named .lock marks "
        "a node's data folder, and a running program may hold any such file to keep "
        "others from a file of its stem" +
        choose};
    const Case cases[] = {
        {"the node's own file", Dir() / "peers.dat", peers},
        {"the node's own file under another spelling", Dir() / "folder" / ".." / "peers.dat", peers},
        {"another hard link of the node's own file", Dir() / "another-name", peers},
        {"a file in a folder the node keeps whole", Dir() / "chainstate" / "CURRENT", chainstate},
        {"a new name in a folder the node keeps whole", Dir() / "chainstate" / "new.asmap", chainstate},
        {"a named pipe without a reader", Dir() / "fifo", "it is a named pipe, not a regular file" + choose},
        {"a socket", Dir() / "socket", "it is a socket, not a regular file" + choose},
        // A folder is refused as the export's place, not told as a failed
        // read of a map file.
        {"a folder", Dir() / "folder", "it is a folder, not a regular file" + choose},
        {"a symbolic link to a file of the user's", Dir() / "link",
         "it is a symbolic link, not a regular file" + choose},
        {"a folder that is not there", Dir() / "nodir" / "x.asmap", "",
         "Cannot write " + (Dir() / "nodir" / "x.asmap").string() + ": its folder '" +
             (Dir() / "nodir").string() +
             "' cannot be opened: No such file or directory (2). Choose another path."},
        {"a database file outside the node's lists", Dir() / "elsewhere" / "keys.db",
         "it is a database file (a wallet's, perhaps), which an export never replaces" + choose},
        {"a file named as a wallet's database", Dir() / "elsewhere" / "wallet.dat",
         "it bears the name of a wallet's database file" + choose},
        {"a legacy wallet file written little-endian", Dir() / "elsewhere" / "legacy-le.dat", legacy},
        {"a legacy wallet file written big-endian", Dir() / "elsewhere" / "legacy-be.dat", legacy},
        {"another node's file", Other() / "peers.dat", other},
        {"a file in a folder of another node's data folder", Other() / "chainstate" / "CURRENT", other},
        {"a new name in another node's data folder", Other() / "anchors.dat", other},
        {"a new name in the node's own data folder inside another node's", Other() / "own" / "own.asmap",
         std::nullopt},
        {"another node's configuration file at its data directory's top", Top() / "zarnock.conf", top},
        {"a new name at another node's data directory's top", Top() / "extra.conf", top},
        {"a new name in the network folder under another node's top", Top() / "regtest" / "anchors.dat",
         top_network},
        {"a new name at the top of the node's own data directory", Dir() / "mine" / "mine.asmap",
         std::nullopt},
        {"the lock file beside a settings file", Dir() / "s.json.lock",
         "it is the lock file of 's.json' beside it, which a running program may hold to keep others from "
         "that "
         "file" +
             choose},
        {"a new name ending in .lock beside no file of its stem", Dir() / "none.lock", lock_name},
        {"the name of the lock file that marks a node's data folder", Dir() / "folder" / ".lock", lock_name},
        {"an earlier export", Dir() / "earlier.asmap", std::nullopt},
        {"a new file", Dir() / "new.asmap", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<sfs::path, std::string>> expected{Entries(Dir())};
        const std::optional<std::string> error{Export(c.target, "the map", Kept())};
        if (c.text) {
            EXPECT_EQ(error, c.text);
        } else if (c.reason) {
            EXPECT_EQ(error, "The asmap export is not written to " + c.target.string() + ": " + *c.reason);
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(EntryState(c.target), "file the map");
            // Only the target changed, and no temporary file is left.
            std::erase_if(expected, [&](const auto& entry) { return entry.first == c.target; });
            expected.emplace_back(c.target, "file the map");
            std::sort(expected.begin(), expected.end());
        }
        std::vector<std::pair<sfs::path, std::string>> after{Entries(Dir())};
        std::sort(after.begin(), after.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
    }
}

// A data folder this node locked and that was then moved while it ran, with
// another node's folder (holding a .lock file) made at its old name: the
// folder at the name is the other node's, the moved one stays this node's
// own, and the files the node keeps in it, listed by the old name, are still
// its own there.
TEST_F(AsmapExportTest, AMovedLockedFolderStaysOwnAndTheFolderAtItsNameIsAnothers)
{
    const sfs::path named{Dir() / "a" / "regtest"};
    const sfs::path moved{Dir() / "aold" / "regtest"};
    sfs::create_directories(named / "chainstate");
    WriteBytes(named / "peers.dat", "this node's peers");
    ASSERT_EQ(util::LockDirectory(named, ".lock"), util::LockResult::Success);
    sfs::rename(Dir() / "a", Dir() / "aold");
    sfs::create_directories(named);
    WriteBytes(named / ".lock", "");
    WriteBytes(named / "notes.txt", "the other node's notes");
    const std::vector<interfaces::NodeFile> kept{
        {named / ".lock", /*whole_folder=*/false, /*lock_file=*/true},
        {named / "peers.dat", /*whole_folder=*/false},
        {named / "chainstate", /*whole_folder=*/true}};
    const std::string choose{". Choose another path"};
    const std::string moved_text{"' since that data folder was moved while the node ran" + choose};
    const struct
    {
        std::string what;
        sfs::path target;
        std::optional<std::string> reason;
    } cases[] = {
        {"a file in the folder now at the locked folder's name", named / "notes.txt",
         "it lies in the data folder '" + named.string() +
             "' of another node (the folder holds its .lock file)" + choose},
        {"a new name in the folder now at the locked folder's name", named / "new.dat",
         "it lies in the data folder '" + named.string() +
             "' of another node (the folder holds its .lock file)" + choose},
        {"a new name at the top above it", Dir() / "a" / "x.conf",
         "it lies in the data folder '" + (Dir() / "a").string() +
             "' of another node (its subfolder 'regtest' holds its .lock file)" + choose},
        {"a new name in the moved folder", moved / "new.dat", std::nullopt},
        {"a new name at the moved folder's top", Dir() / "aold" / "x.conf", std::nullopt},
        {"the node's own file in the moved folder", moved / "peers.dat",
         "it is the node's own file '" + (named / "peers.dat").string() + "', which lies in '" +
             moved.string() + moved_text},
        {"a new name in a folder the node keeps whole, moved", moved / "chainstate" / "new.dat",
         "it is the node's own folder '" + (named / "chainstate").string() + "', which lies in '" +
             (moved / "chainstate").string() + moved_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before{EntryState(c.target)};
        const std::optional<std::string> error{Export(c.target, "the map", kept)};
        if (c.reason) {
            EXPECT_EQ(error, "The asmap export is not written to " + c.target.string() + ": " + *c.reason);
            EXPECT_EQ(EntryState(c.target), before);
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(EntryState(c.target), "file the map");
        }
    }
    util::ReleaseDirectoryLock(named, ".lock");
}

using test_fixtures::FileLockHolder;

TEST_F(AsmapExportTest, AFileAnotherRunningProgramHoldsWithALockIsNotReplaced)
{
    const std::string held{
        "it is a file another running program holds with a lock (a running node's log, "
        "PID, cookie, settings or configuration file, or a database in use, perhaps). Choose another path"};
    struct Case
    {
        std::string what;
        std::string name;
        std::string bytes;
        std::optional<FileLockHolder::By> by;
        int operation;
        //! The text thrown, or no value where the map replaces the file.
        std::optional<std::string> reason;
    };
    using By = FileLockHolder::By;
    const std::string log_text(5000, 'l');
    const Case cases[] = {
        {"a log another process holds shared", "a.log", log_text, By::ChildProcess, LOCK_SH, held},
        {"a PID file another process holds shared", "a.pid", "12345\n", By::ChildProcess, LOCK_SH, held},
        {"a settings file a second descriptor holds shared", "s2.json", "{}", By::Descriptor, LOCK_SH, held},
        {"a cookie another process holds exclusively", "a.cookie", "__cookie__:x", By::ChildProcess, LOCK_EX,
         held},
        {"a database another process locks a part of exclusively", "a.db", "database pages",
         By::ChildProcessClassicRecords, LOCK_EX, held},
        {"a database another process locks a part of shared", "b.db", "database pages",
         By::ChildProcessClassicRecords, LOCK_SH, held},
        {"a store another process locks whole by its description", "LOCK", "", By::ChildProcessRecords, 0,
         held},
        {"a configuration file without a lock", "a.conf", "server=1\n", std::nullopt, 0, std::nullopt},
        {"an empty file without a lock", "empty", "", std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sfs::path target{Dir() / "held" / c.name};
        sfs::create_directories(target.parent_path());
        WriteBytes(target, c.bytes);
        std::optional<FileLockHolder> holder;
        if (c.by) holder.emplace(target, *c.by, c.operation);
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        if (c.reason) {
            EXPECT_EQ(error, "The asmap export is not written to " + target.string() + ": " + *c.reason);
            EXPECT_EQ(EntryState(target), "file " + c.bytes);
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(EntryState(target), "file the map");
        }
    }
    // This process's own marks are no other program's lock: a marked file
    // the node does not keep is replaced, one it keeps is refused as its own.
    WriteBytes(Dir() / "held" / "own.log", log_text);
    util::MarkHeldFile("test own log", Dir() / "held" / "own.log");
    EXPECT_EQ(Export(Dir() / "held" / "own.log", "the map", Kept()), std::nullopt);
    util::MarkHeldFile("test own peers", Dir() / "peers.dat");
    EXPECT_EQ(Export(Dir() / "peers.dat", "the map", Kept()),
              "The asmap export is not written to " + (Dir() / "peers.dat").string() +
                  ": it is the node's own file '" + (Dir() / "peers.dat").string() +
                  "'. Choose another path");
    util::ClearHeldMark("test own log");
    util::ClearHeldMark("test own peers");
}

} // namespace

// A user's file renamed in at the destination while the map is written (as a
// plain move does, after the export looked at the name): it keeps its name
// and its bytes, whether the name was free or held an earlier export when
// the export began, and the export is refused; nothing of the map is left.
TEST_F(AsmapExportTest, AFileMovedInAtTheNameWhileTheMapIsWrittenKeepsIt)
{
    struct Case
    {
        std::string what;
        //! What stands at the name when the export begins.
        std::optional<std::string> before;
    };
    const Case cases[] = {
        {"the name was free", std::nullopt},
        {"the name held an earlier export", "an earlier export"},
    };
    const sfs::path folder{Dir() / "moved-in"};
    const sfs::path target{folder / "t"};
    const sfs::path user{Dir() / "important"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfs::remove_all(folder);
        sfs::create_directories(folder);
        if (c.before) WriteBytes(target, *c.before);
        WriteBytes(user, "the user's only copy");
        bool moved{false};
        // What the folder holds when the map is about to get its name: the
        // map was written without one, so a kill until then leaves nothing
        // of it.
        std::vector<std::pair<sfs::path, std::string>> at_install;
        compat::SetInstallFileHook([&](const std::string&) {
            if (moved) return;
            moved = true;
            at_install = Entries(folder);
            ASSERT_EQ(::rename(user.c_str(), target.c_str()), 0) << std::strerror(errno);
        });
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        compat::SetInstallFileHook({});
        EXPECT_TRUE(moved);
        if (!c.before) {
            EXPECT_EQ(at_install, (std::vector<std::pair<sfs::path, std::string>>{}));
        }
        EXPECT_EQ(error,
                  "Cannot write " + target.string() +
                      ": what was there changed while it was written; nothing was removed. Try again.");
        EXPECT_EQ(Entries(folder),
                  (std::vector<std::pair<sfs::path, std::string>>{{target, "file the user's only copy"}}));
    }
}

//! Exchanges the names `a` and `b` in one step, as another program may.
void Exchange(const sfs::path& a, const sfs::path& b)
{
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
}

// Another node's file or folder exchanged with the destination (or with its
// folder) while the export runs, an even number of times: what the export
// judged is what it would remove, so another file that passed no check is
// never removed, nor written into another node's folder.
TEST_F(AsmapExportTest, AnEntryExchangedWithTheDestinationWhileItIsJudgedIsNeverReplaced)
{
    struct Case
    {
        std::string what;
        //! Exchanged with the destination's folder instead of its entry.
        bool folder;
        //! The other node's entry, and the bytes of the file at stake.
        sfs::path other;
        std::string at_stake;
        //! The steps of the export at which the two are exchanged; they are
        //! exchanged once before it begins, too.
        std::vector<std::string> exchanged_at;
        std::string error;
    };
    const std::string changed{
        ": what was there changed while it was written; nothing was removed. Try again."};
    const sfs::path folder{Dir() / "x"};
    const sfs::path target{folder / "CURRENT"};
    const std::string database{std::string{"SQLite format 3\0", 16} + "the other node's wallet"};
    const Case cases[] = {
        {"a database file judged, the name looked at after an exchange",
         false,
         Other() / "w.db",
         database,
         {"judged", "looked"},
         "The asmap export is not written to " + target.string() +
             ": it is a database file (a wallet's, perhaps), which an export never replaces. Choose another "
             "path"},
        {"another node's file judged, exchanged away and back",
         false,
         Other() / "peers.dat",
         "the other node's peers",
         {"judged", "looked"},
         "Cannot write " + target.string() + changed},
        {"another node's folder judged where the user's was, back in its place at the install",
         true,
         Other() / "chainstate",
         "MANIFEST-000002\n",
         {"written"},
         "Cannot write " + target.string() + changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfs::remove_all(folder);
        sfs::create_directories(folder);
        WriteBytes(target, "EARLIER");
        const sfs::path file{c.folder ? c.other / "CURRENT" : c.other};
        WriteBytes(file, c.at_stake);
        const sfs::path with{c.folder ? folder : target};
        Exchange(with, c.other);
        std::vector<std::string> steps;
        node::SetExportStepHook([&](const std::string& step) {
            steps.push_back(step);
            if (std::find(c.exchanged_at.begin(), c.exchanged_at.end(), step) != c.exchanged_at.end())
                Exchange(with, c.other);
        });
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        node::SetExportStepHook({});
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(steps.front(), "judged");
        // Nothing was removed and the map is nowhere: the user's earlier file
        // and the other node's are both still there, under one of the names.
        std::vector<std::string> held{ReadFileText(target), ReadFileText(file)};
        std::sort(held.begin(), held.end());
        std::vector<std::string> expected{"EARLIER", c.at_stake};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held, expected);
        if (c.folder) {
            EXPECT_EQ(ReadFileText(file), c.at_stake);
        }
        sfs::remove_all(c.other);
    }
}

// Another node's file exchanged in at the temporary name the finished map
// got beside the destination, just before the install: the map is known by
// its descriptor, so that file is never put at the destination as the map,
// the entry judged there is not removed for it, and it is removed nowhere.
TEST_F(AsmapExportTest, AFileExchangedInAtTheMapsTemporaryNameIsNeverInstalledNorRemoved)
{
    const sfs::path folder{Dir() / "x"};
    const sfs::path target{folder / "map.asmap"};
    const sfs::path theirs{Other() / "peers.dat"};
    sfs::create_directories(folder);
    WriteBytes(target, "EARLIER");
    struct stat other_file;
    ASSERT_EQ(::stat(theirs.c_str(), &other_file), 0) << std::strerror(errno);
    sfs::path temp;
    compat::SetInstallFileHook([&](const std::string&) {
        if (!temp.empty()) return;
        for (const sfs::directory_entry& entry : sfs::directory_iterator{folder})
            if (entry.path() != target) temp = entry.path();
        ASSERT_FALSE(temp.empty());
        Exchange(temp, theirs);
    });
    const std::optional<std::string> error{Export(target, "the map", Kept())};
    compat::SetInstallFileHook({});
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(error, "Cannot write " + target.string() +
                         ": what was there changed while it was written; nothing was removed. Try again.");
    EXPECT_EQ(EntryState(target), "file EARLIER");
    // The other node's file, where the exchange put it: whole, the same file.
    struct stat now;
    ASSERT_EQ(::stat(temp.c_str(), &now), 0) << std::strerror(errno);
    EXPECT_EQ(std::pair(now.st_dev, now.st_ino), std::pair(other_file.st_dev, other_file.st_ino));
    EXPECT_EQ(ReadFileText(temp), "the other node's peers");
}

// The path an export's option names: a NUL in it is refused with a text that
// names the option, and a relative one is taken from the data folder where it
// is now, also after it was moved away with nothing left at its name.
TEST_F(AsmapExportTest, AnExportPathIsTakenFromTheDataFolderWhereItIsNow)
{
    const sfs::path datadir{Dir() / "data" / "regtest"};
    const sfs::path moved{Dir() / "moved"};
    sfs::create_directories(datadir);
    ASSERT_EQ(util::LockDirectory(datadir, ".lock"), util::LockResult::Success);
    struct Case
    {
        std::string what;
        std::string given;
        bool after_move;
        //! The file named, or the text thrown.
        std::string expected;
    };
    const Case cases[] = {
        {"a NUL in the path", std::string{"m\0.map", 6}, false, "Export path cannot contain a NUL character"},
        // A path that ends in a folder names no file: refused before anything
        // is made in that folder.
        {"a folder with a slash", (Dir() / "f").string() + "/", false,
         "Export path '" + (Dir() / "f").string() +
             "/' ends in a folder, not a file name: give the path of the "
             "file to write, its name after the folder ('" +
             (Dir() / "f" / "<file>").string() + "')"},
        {"a folder and a dot", "f/.", false,
         "Export path 'f/.' ends in a folder, not a file name: give the path of the file to write, its name "
         "after the folder ('f/<file>')"},
        {"a folder and two dots", "f/g/..", false,
         "Export path 'f/g/..' ends in a folder, not a file name: give the path of the file to write, its "
         "name "
         "after the folder ('f/<file>')"},
        {"an absolute path", (Dir() / "x.map").string(), false, (Dir() / "x.map").string()},
        {"a relative path", "r.map", false, (datadir / "r.map").string()},
        {"a relative path below a folder", "sub/r.map", false, (datadir / "sub" / "r.map").string()},
        {"a relative path after the move", "r.map", true, (moved / "r.map").string()},
        {"an absolute path after the move", (datadir / "r.map").string(), true, (datadir / "r.map").string()},
    };
    bool is_moved{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.after_move && !is_moved) {
            sfs::rename(datadir, moved);
            is_moved = true;
        }
        std::string named;
        try {
            named = node::ExportPath(datadir, c.given, "Export path").string();
        } catch (const std::runtime_error& e) {
            named = e.what();
        }
        EXPECT_EQ(named, c.expected);
    }
    util::ReleaseDirectoryLock(datadir, ".lock");
}

// A folder ABOVE the destination's folder is moved into another node's data
// folder (or into a folder the node keeps whole) once the map is written:
// the held folder itself keeps its stamps, so only a look at where it lies
// now tells. The map gets no name there, and an earlier export is kept.
TEST_F(AsmapExportTest, AFolderAboveTheDestinationMovedAwayWhileTheMapIsWrittenGetsNothing)
{
    struct Case
    {
        std::string what;
        //! The folder the user's folder above the destination goes into.
        sfs::path into;
        //! What stands at the name when the export begins.
        std::optional<std::string> before;
        std::string reason;
    };
    const std::string other{"it lies in the data folder '" + Other().string() +
                            "' of another node (the folder holds its .lock file)"};
    const std::string chainstate{"it lies in the node's own folder '" + (Dir() / "chainstate").string() +
                                 "'"};
    const Case cases[] = {
        {"another node's data folder, the name free", Other(), std::nullopt, other},
        {"another node's data folder, an earlier export there", Other(), "an earlier export", other},
        {"a folder the node keeps whole", Dir() / "chainstate", std::nullopt, chainstate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sfs::path above{Dir() / "anc" / "x"};
        const sfs::path target{above / "u" / "f"};
        const sfs::path moved{c.into / "x"};
        sfs::remove_all(Dir() / "anc");
        sfs::create_directories(target.parent_path());
        if (c.before) WriteBytes(target, *c.before);
        bool done{false};
        node::SetExportStepHook([&](const std::string& step) {
            if (step != "written" || done) return;
            done = true;
            ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0) << std::strerror(errno);
        });
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        node::SetExportStepHook({});
        EXPECT_TRUE(done);
        EXPECT_EQ(error,
                  "Cannot write " + target.string() + ": " + c.reason + ". Nothing of it is left on disk.");
        std::vector<std::pair<sfs::path, std::string>> left{{moved / "u", "folder"}};
        if (c.before) left.emplace_back(moved / "u" / "f", "file " + *c.before);
        EXPECT_EQ(Entries(moved), left);
        sfs::remove_all(moved);
    }
}

// The folder above the destination's is moved into another node's data
// folder at the very install of the map (after the last look before it):
// the map is taken away again from where it went.
TEST_F(AsmapExportTest, AFolderAboveTheDestinationMovedAtTheInstallKeepsNoMap)
{
    const sfs::path above{Dir() / "anc" / "x"};
    const sfs::path target{above / "u" / "f"};
    const sfs::path moved{Other() / "x"};
    sfs::create_directories(target.parent_path());
    bool done{false};
    compat::SetInstallFileHook([&](const std::string&) {
        if (done) return;
        done = true;
        ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0) << std::strerror(errno);
    });
    const std::optional<std::string> error{Export(target, "the map", Kept())};
    compat::SetInstallFileHook({});
    EXPECT_TRUE(done);
    EXPECT_EQ(error,
              "Cannot write " + target.string() + ": it lies in the data folder '" + Other().string() +
                  "' of another node (the folder holds its .lock file). Nothing of it is left on disk.");
    EXPECT_EQ(Entries(moved), (std::vector<std::pair<sfs::path, std::string>>{{moved / "u", "folder"}}));
}

// The destination's own folder is moved by the user while the map is made:
// at its very install (after the last look before it), or once it is
// written. The map is never left where the path given no longer leads (a
// success would name a file that is not there): nothing is left at either
// place, and the text says where the folder went and to try again.
TEST_F(AsmapExportTest, AFolderMovedWhileTheMapIsMadeKeepsNoMap)
{
    struct Case
    {
        std::string what;
        //! Moved at the install (else once the map is written).
        bool at_install;
        //! Whether a new empty folder is made at the old path.
        bool replaced;
    };
    const Case cases[] = {
        {"renamed at the install", true, false},
        {"renamed and a new folder made at its path at the install", true, true},
        {"renamed once the map was written", false, false},
    };
    const sfs::path folder{Dir() / "bk5"};
    const sfs::path renamed{Dir() / "bk5.old"};
    const sfs::path target{folder / "w.asmap"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfs::create_directories(folder);
        bool done{false};
        const auto move = [&] {
            if (done) return;
            done = true;
            ASSERT_EQ(::rename(folder.c_str(), renamed.c_str()), 0) << std::strerror(errno);
            if (c.replaced) sfs::create_directories(folder);
        };
        if (c.at_install) {
            compat::SetInstallFileHook([&](const std::string&) { move(); });
        } else {
            node::SetExportStepHook([&](const std::string& step) {
                if (step == "written") move();
            });
        }
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        compat::SetInstallFileHook({});
        node::SetExportStepHook({});
        EXPECT_TRUE(done);
        const std::string moved{
            c.replaced
                ? "' was moved while it was written and another folder is at that path now (the folder "
                  "written into is at '"
                : "' was moved while it was written (it is now at '"};
        EXPECT_EQ(error, "Cannot write " + target.string() + ": its folder '" + folder.string() + moved +
                             renamed.string() + "'). Nothing of it is left on disk. Try again.");
        EXPECT_EQ(Entries(renamed), (std::vector<std::pair<sfs::path, std::string>>{}));
        EXPECT_FALSE(sfs::exists(target));
        sfs::remove_all(renamed);
        sfs::remove_all(folder);
    }
}

// A lock another program takes on an earlier export after the checks and
// just before the map takes its name (a database engine's read, a running
// node's hold on its log) is looked for once more on the very file the
// install takes away: the earlier file keeps its name and its bytes, and
// nothing of the map is left. Without a lock the earlier export is replaced.
TEST_F(AsmapExportTest, ALockTakenOnAnEarlierExportAtItsInstallKeepsIt)
{
    using By = FileLockHolder::By;
    struct Case
    {
        std::string what;
        std::optional<By> by;
        int operation;
    };
    const Case cases[] = {
        {"another process's part record lock, shared", By::ChildProcessClassicRecords, LOCK_SH},
        {"another process's part record lock, exclusive", By::ChildProcessClassicRecords, LOCK_EX},
        {"another process's whole-file record lock", By::ChildProcessRecords, 0},
        {"another process's whole-file lock", By::ChildProcess, LOCK_SH},
        {"a whole-file lock of another descriptor", By::Descriptor, LOCK_EX},
        {"no lock", std::nullopt, 0},
    };
    const sfs::path folder{Dir() / "locked-late"};
    const sfs::path target{folder / "earlier.map"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfs::remove_all(folder);
        sfs::create_directories(folder);
        WriteBytes(target, "an earlier export");
        std::optional<FileLockHolder> holder;
        bool installing{false};
        compat::SetInstallFileHook([&](const std::string&) {
            if (installing) return;
            installing = true;
            if (c.by) holder.emplace(target, *c.by, c.operation);
        });
        const std::optional<std::string> error{Export(target, "the map", Kept())};
        compat::SetInstallFileHook({});
        EXPECT_TRUE(installing);
        if (!c.by) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(Entries(folder),
                      (std::vector<std::pair<sfs::path, std::string>>{{target, "file the map"}}));
            continue;
        }
        EXPECT_EQ(error,
                  "The asmap export is not written to " + target.string() +
                      ": it is a file another running program holds with a lock (a running node's log, "
                      "PID, cookie, settings or configuration file, or a database in use, perhaps); "
                      "nothing was removed. Choose another path");
        EXPECT_EQ(Entries(folder),
                  (std::vector<std::pair<sfs::path, std::string>>{{target, "file an earlier export"}}));
    }
}
