// Whole-file saves put in place: what is not a regular file at the name is
// never replaced, also when it was put there during the save, and a save
// killed before its file is complete leaves nothing beside the name.
#include <compat/files.h>
#include <test/fixtures/entry_kinds.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

class InstallFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/install_file_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        compat::SetInstallFileHook({});
        compat::SetHeldFileRemovalHook({});
        compat::SetRemovedOtherReporter({});
        stdfs::remove_all(m_dir);
    }

    std::string Path(const char* name) const { return m_dir + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    static void Put(const std::string& path, const std::string& text) { std::ofstream{path} << text; }

    //! The names in the test's folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator{m_dir})
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_dir;
};

//! Puts a thing of the kind `kind` at `path`; false when this process may
//! not make one (a device without root).
bool MakeEntry(const std::string& kind, const std::string& path, const std::string& other)
{
    if (kind == "a pipe") return mkfifo(path.c_str(), 0600) == 0;
    // A device of the test's own (the null device's numbers), made in the
    // test's folder: never one of the system's.
    if (kind == "a device") return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (kind == "a socket") return MakeSocketAt(path) == 0;
    if (kind == "a folder") return stdfs::create_directory(path);
    if (kind == "a link") {
        stdfs::create_symlink(other, path);
        return true;
    }
    return false;
}

bool IsKind(const std::string& kind, const std::string& path)
{
    const stdfs::file_status status{stdfs::symlink_status(path)};
    if (kind == "a pipe") return stdfs::is_fifo(status);
    if (kind == "a device") return stdfs::is_character_file(status);
    if (kind == "a socket") return stdfs::is_socket(status);
    if (kind == "a folder") return stdfs::is_directory(status);
    if (kind == "a link") return stdfs::is_symlink(status);
    return false;
}

// Something that is not a regular file, put at the name after the save
// looked and before its file goes in, is left there as it is: the save
// reports it (a folder as EISDIR, as a rename onto it would), drops its own
// file and leaves no temporary name. A regular file put there instead is
// replaced as the earlier content would be.
TEST_F(InstallFileTest, ThingPutAtTheNameDuringTheSaveIsLeft)
{
    const std::string path{Path("peers.dat")};
    const std::string other{Path("other")};
    Put(other, "someone's file");
    struct Case
    {
        std::string kind;
        compat::LinkAtName link;
        compat::FileInstall expected;
    };
    const std::vector<Case> cases{
        {"a pipe", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a device", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a socket", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a folder", compat::LinkAtName::Replace, compat::FileInstall::Failed},
        {"a link", compat::LinkAtName::Refuse, compat::FileInstall::NotRegular},
    };
    // Each kind of entry is left, whether it was at the name when the save
    // began (the kind refuses it) or put there during the save (it is not
    // the entry judged: refused as a change). The earlier file is held open
    // meanwhile so that the new entry cannot take over its inode number.
    for (const bool during : {false, true}) {
        for (const Case& c : cases) {
            Put(path, "old");
            const int old_fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
            ASSERT_GE(old_fd, 0);
            bool made{false};
            int steps{0};
            if (during) {
                compat::SetInstallFileHook([&](const std::string& name) {
                    if (steps++ > 0 || name != path) return;
                    stdfs::remove(path);
                    made = MakeEntry(c.kind, path, other);
                });
            } else {
                stdfs::remove(path);
                made = MakeEntry(c.kind, path, other);
            }
            errno = 0;
            const compat::FileInstall result{compat::ReplaceRegularFile(path, "new", 0600, c.link)};
            compat::SetInstallFileHook({});
            close(old_fd);
            if (!made) {
                // Only a device needs root; without it the case is not possible.
                ASSERT_EQ(c.kind, "a device");
                stdfs::remove(path);
                continue;
            }
            const std::string what{c.kind + (during ? " put there during the save" : " there before")};
            EXPECT_EQ(result, during ? compat::FileInstall::Failed : c.expected) << what;
            if (during) {
                EXPECT_EQ(errno, EAGAIN) << what;
            } else if (c.kind == "a folder") {
                EXPECT_EQ(errno, EISDIR);
            }
            EXPECT_TRUE(IsKind(c.kind, path)) << what;
            EXPECT_EQ(Contents(other), "someone's file") << what;
            EXPECT_EQ(Names(), (std::vector<std::string>{"other", "peers.dat"})) << what;
            stdfs::remove(path);
        }
    }

    // The regular file that was there when the save began is its earlier
    // content, rewritten in place meanwhile or not.
    Put(path, "old");
    compat::SetInstallFileHook([&](const std::string&) { Put(path, "meanwhile"); });
    EXPECT_EQ(compat::ReplaceRegularFile(path, "new", 0640), compat::FileInstall::Installed);
    EXPECT_EQ(Contents(path), "new");
    EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms{0640});
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "peers.dat"}));
}

// A save killed after its temporary file was made, while it is written, or
// once it is written and synced but before it is named, leaves nothing
// beside the name: the file has no name until the end.
TEST_F(InstallFileTest, KilledStreamedSaveLeavesNoTemporary)
{
    const std::string path{Path("mempool.dat")};
    Put(path, "old");
    for (const int step : {0, 1, 2}) {
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string temp;
            std::FILE* file{compat::CreateUnnamedTemporaryBeside(path, temp)};
            if (file == nullptr) _exit(2);
            if (step >= 1) {
                const std::string data(1 << 20, 'x');
                (void)std::fwrite(data.data(), 1, data.size(), file);
            }
            if (step >= 2 && (std::fflush(file) != 0 || !compat::SyncFileData(file))) _exit(3);
            raise(SIGKILL);
            _exit(4);
        }
        int status{0};
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "step " << step << " exit " << WEXITSTATUS(status);
        EXPECT_EQ(Names(), (std::vector<std::string>{"mempool.dat"})) << "step " << step;
        EXPECT_EQ(Contents(path), "old");
    }
}

// The whole streamed save: named only once complete, then put in place.
TEST_F(InstallFileTest, StreamedSaveIsNamedAndInstalled)
{
    const std::string path{Path("fee.dat")};
    Put(path, "old");
    std::string temp;
    std::FILE* file{compat::CreateUnnamedTemporaryBeside(path, temp)};
    ASSERT_NE(file, nullptr);
    ASSERT_GE(std::fputs("new", file), 0);
    ASSERT_EQ(std::fflush(file), 0);
    // Written, and still under no name.
    EXPECT_EQ(Names(), (std::vector<std::string>{"fee.dat"}));
    ASSERT_TRUE(compat::NameTemporary(file, path, temp));
    ASSERT_TRUE(temp.starts_with(path + ".tmp"));
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(stdfs::status(temp).permissions(), stdfs::perms{0600});
    EXPECT_EQ(compat::InstallFile(temp, path, compat::LinkAtName::Replace), compat::FileInstall::Installed);
    EXPECT_EQ(Contents(path), "new");
    EXPECT_EQ(Names(), (std::vector<std::string>{"fee.dat"}));
}

//! The number of names the file at `path` has.
nlink_t LinksOf(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_nlink : 0;
}

//! `name` without the random part a removal adds to it.
std::string WithoutDrawnPart(const std::string& name)
{
    const size_t drawn{name.find(".removing-")};
    return drawn == std::string::npos ? name : name.substr(0, drawn);
}

// A racing program moves a user's file to the save's temporary name (found
// by reading the folder) in the instant before the entry under it is
// removed: the earlier content the exchange brought back, or the new file
// dropped when a pipe at the name went back. The removal takes only that
// entry, under a name drawn for it, and the user's file keeps its name (a
// second name of it, the witness, shows it).
TEST_F(InstallFileTest, AUsersFileMovedToTheTemporaryNameAtTheRemovalIsKept)
{
    const std::string path{Path("banlist.json")};
    const std::string user{Path("user")};
    for (const bool pipe_at_name : {false, true}) {
        Put(user, "user's letter");
        ASSERT_EQ(link(user.c_str(), Path("witness").c_str()), 0);
        if (pipe_at_name) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            Put(path, "old");
        }
        std::string raced_at;
        compat::SetHeldFileRemovalHook([&](const std::string& name) {
            if (!raced_at.empty()) return;
            raced_at = WithoutDrawnPart(name);
            ASSERT_EQ(rename(user.c_str(), raced_at.c_str()), 0);
        });
        EXPECT_EQ(compat::ReplaceRegularFile(path, "new", 0600),
                  pipe_at_name ? compat::FileInstall::NotRegular : compat::FileInstall::Installed);
        compat::SetHeldFileRemovalHook({});
        ASSERT_TRUE(raced_at.starts_with(path + ".tmp")) << raced_at;
        if (pipe_at_name) {
            EXPECT_TRUE(IsKind("a pipe", path));
        } else {
            EXPECT_EQ(Contents(path), "new");
        }
        EXPECT_EQ(LinksOf(Path("witness")), 2u) << pipe_at_name;
        EXPECT_EQ(Contents(raced_at), "user's letter") << pipe_at_name;
        for (const std::string& n : Names())
            stdfs::remove(Path(n.c_str()));
    }
}

// The removal of a held file's name: only that file goes, from a name drawn
// for it, and an entry exchanged in at that very name in the instant
// before the removal (which no system call can stop) is told.
TEST_F(InstallFileTest, TheRemovalOfAHeldFileTakesOnlyThatFile)
{
    const std::string name{Path("r.dat.incomplete")};
    const std::string user{Path("u")};
    std::vector<std::string> told;
    compat::SetRemovedOtherReporter(
        [&](const std::string& removed, const std::string&) { told.push_back(removed); });
    struct Case
    {
        const char* what;
        //! Runs once the held file is under `name`; may change what is there.
        std::function<void()> before;
        //! Runs at the removal with the name about to be removed.
        std::function<void(const std::string&)> at_removal;
        compat::HeldFileRemoval expected;
        bool user_kept;
        //! The names the held file has after.
        nlink_t held_links;
    };
    const std::string predictable{name + ".removed-by-" + std::to_string(getpid())};
    const std::vector<Case> cases{
        {"nothing else", [] {}, {}, compat::HeldFileRemoval::Removed, true, 0},
        {"a user's file at the name",
         [&] { ASSERT_EQ(rename(user.c_str(), name.c_str()), 0); },
         {},
         compat::HeldFileRemoval::NotOurs,
         true,
         0},
        {"a racer at a name known in advance", [] {},
         [&](const std::string&) {
             // An exchange at the name a removal could use, had it been
             // known in advance: what is there goes to the user's place.
             (void)renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, predictable.c_str(), RENAME_EXCHANGE);
         },
         compat::HeldFileRemoval::Removed, true, 0},
        {"a racer at the drawn name itself", [] {},
         [&](const std::string& drawn) {
             ASSERT_EQ(renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, drawn.c_str(), RENAME_EXCHANGE), 0);
         },
         compat::HeldFileRemoval::RemovedOther, false, 1},
    };
    for (const Case& c : cases) {
        told.clear();
        Put(user, "user's file");
        ASSERT_EQ(link(user.c_str(), Path("witness").c_str()), 0);
        Put(name, "emptied dump");
        const int fd{open(name.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd, 0);
        c.before();
        compat::SetHeldFileRemovalHook(c.at_removal);
        std::string left_at;
        EXPECT_EQ(compat::RemoveNameOfHeldFile(fd, name, left_at), c.expected) << c.what;
        compat::SetHeldFileRemovalHook({});
        EXPECT_EQ(LinksOf(Path("witness")), c.user_kept ? 2u : 1u) << c.what;
        EXPECT_EQ(told.size(), c.expected == compat::HeldFileRemoval::RemovedOther ? 1u : 0u) << c.what;
        struct stat held
        {
        };
        ASSERT_EQ(fstat(fd, &held), 0);
        // The held file has no name left but where a racer put it.
        EXPECT_EQ(held.st_nlink, c.held_links) << c.what;
        close(fd);
        for (const std::string& n : Names())
            stdfs::remove(Path(n.c_str()));
    }
}

// Another entry put at the name after the save judged what was there (or
// found nothing) and before its file goes in is no earlier content of the
// file, whatever it is: another program's file moved in (seen by a second
// name of it), or a file where nothing was. It keeps its name, the save is
// refused as a change, and no temporary is left; the same through
// InstallFile with the caller's own judgement.
TEST_F(InstallFileTest, AnotherEntryPutAtTheNameDuringTheSaveKeepsItsName)
{
    const std::string path{Path("banlist.json")};
    const std::string user{Path("user")};
    struct Case
    {
        const char* what;
        bool old_there;
        bool through_install;
    };
    for (const Case& c : std::vector<Case>{{"over the old file", true, false},
                                           {"where nothing was", false, false},
                                           {"at an install", true, true}}) {
        if (c.old_there) Put(path, "old");
        Put(user, "someone's settings");
        ASSERT_EQ(link(user.c_str(), Path("witness").c_str()), 0);
        compat::SetInstallFileHook([&](const std::string& name) {
            if (name != path || !stdfs::exists(user)) return;
            ASSERT_EQ(rename(user.c_str(), path.c_str()), 0);
        });
        errno = 0;
        compat::FileInstall result{};
        if (c.through_install) {
            const std::string temp{Path("banlist.json.new")};
            Put(temp, "new");
            result = compat::InstallFile(temp, path, compat::LinkAtName::Replace, compat::JudgedAtName(path));
        } else {
            result = compat::ReplaceRegularFile(path, "new", 0600);
        }
        compat::SetInstallFileHook({});
        EXPECT_EQ(result, compat::FileInstall::Failed) << c.what;
        EXPECT_EQ(errno, EAGAIN) << c.what;
        EXPECT_EQ(Contents(path), "someone's settings") << c.what;
        EXPECT_EQ(LinksOf(Path("witness")), 2u) << c.what;
        EXPECT_EQ(Names(), (std::vector<std::string>{"banlist.json", "witness"})) << c.what;
        for (const std::string& n : Names())
            stdfs::remove(Path(n.c_str()));
    }
    EXPECT_EQ(compat::InstallChangedText(path),
              "Cannot write " + path +
                  ": what was there changed while it was written; nothing was removed. "
                  "Try again.");
}

// A pinned save (the node's ban list, peers, anchors, mempool and fee files)
// replaces only the file this process read there or last wrote there, or
// takes an empty name. A user's file put under the name while the process
// runs (also where the name was empty when the process looked) (before the save, at the exchange of a racing
// program, or reached through a folder link re-pointed at another folder) keeps its name and content, the
// save is refused and no temporary is left.
TEST_F(InstallFileTest, APinnedSaveReplacesOnlyTheFileThisProcessReadOrWrote)
{
    const std::string own_folder{Path("own")};
    const std::string other_folder{Path("other")};
    const std::string folder_link{Path("link")};
    const std::string user{Path("user")};
    struct Case
    {
        const char* what;
        //! What stands at the name before the pin: nothing, or the old file.
        bool old_there;
        //! Done after the pin and, for some cases, a first save of the
        //! process's own (then the save under test is its second).
        std::function<void(const std::string& path)> meanwhile;
        bool first_save;
        //! Done at the install of the save under test.
        bool exchange_at_install;
        bool streamed;
        compat::FileInstall expected;
        //! What the name reached through the link then holds.
        std::string at_name;
    };
    const auto move_user_in{
        [&](const std::string& path) { ASSERT_EQ(rename(user.c_str(), path.c_str()), 0); }};
    const auto repoint{[&](const std::string&) {
        stdfs::remove(folder_link);
        stdfs::create_directory_symlink(other_folder, folder_link);
    }};
    const auto nothing{[](const std::string&) {}};
    const auto remove_own{[](const std::string& path) { stdfs::remove(path); }};
    const std::vector<Case> cases{
        {"a user's file moved in after the read", true, move_user_in, false, false, false,
         compat::FileInstall::NotOwn, "user's notes"},
        {"the same, through a streamed save", true, move_user_in, false, false, true,
         compat::FileInstall::NotOwn, "user's notes"},
        {"a user's file moved in after the process wrote there", false, move_user_in, true, false, false,
         compat::FileInstall::NotOwn, "user's notes"},
        {"a user's file moved in where the name was empty at the read", false, move_user_in, false, false,
         false, compat::FileInstall::NotOwn, "user's notes"},
        {"the name still empty since the read", false, nothing, false, false, false,
         compat::FileInstall::Installed, "new"},
        {"a user's file exchanged in at the install", true, nothing, false, true, false,
         compat::FileInstall::NotOwn, "user's notes"},
        {"the folder link re-pointed at another folder's file", true, repoint, false, false, false,
         compat::FileInstall::NotOwn, "another node's file"},
        {"the process's own file", true, nothing, false, false, false, compat::FileInstall::Installed, "new"},
        {"the process's own file, written before", true, nothing, true, false, true,
         compat::FileInstall::Installed, "new"},
        {"the name emptied by the user", true, remove_own, false, false, false,
         compat::FileInstall::Installed, "new"},
    };
    for (const Case& c : cases) {
        stdfs::create_directory(own_folder);
        stdfs::create_directory(other_folder);
        stdfs::create_directory_symlink(own_folder, folder_link);
        const std::string path{folder_link + "/banlist.json"};
        Put(other_folder + "/banlist.json", "another node's file");
        Put(user, "user's notes");
        ASSERT_EQ(link(user.c_str(), Path("witness").c_str()), 0);
        const std::optional<compat::FileIdentity> others{compat::IdentityOf(other_folder + "/banlist.json")};
        if (c.old_there) Put(path, "old");
        compat::PinSavedFile(path);
        if (c.first_save) {
            ASSERT_EQ(compat::ReplaceRegularFile(path, "first", 0600), compat::FileInstall::Installed);
        }
        c.meanwhile(path);
        if (c.exchange_at_install) {
            compat::SetInstallFileHook([&](const std::string& name) {
                if (name != path || !stdfs::exists(user)) return;
                ASSERT_EQ(renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
                stdfs::remove(user); // the racer's copy of the old file
            });
        }
        compat::FileInstall result{};
        if (c.streamed) {
            const std::string temp{path + ".tmpStream"};
            Put(temp, "new");
            result = compat::InstallFile(temp, path, compat::LinkAtName::Replace, compat::JudgedAtName(path));
        } else {
            result = compat::ReplaceRegularFile(path, "new", 0600);
        }
        compat::SetInstallFileHook({});
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(Contents(path), c.at_name) << c.what;
        const bool user_kept{c.at_name == "user's notes"};
        if (user_kept) {
            EXPECT_EQ(LinksOf(Path("witness")), 2u) << c.what;
        }
        EXPECT_EQ(Contents(other_folder + "/banlist.json"), "another node's file") << c.what;
        EXPECT_EQ(compat::IdentityOf(other_folder + "/banlist.json"), others) << c.what;
        // Nothing is left beside the name under a temporary one, in either
        // folder.
        for (const std::string& folder : {own_folder, other_folder}) {
            for (const auto& entry : stdfs::directory_iterator{folder}) {
                EXPECT_EQ(entry.path().filename(), "banlist.json") << c.what << " " << folder;
            }
        }
        compat::UnpinSavedFile(path);
        for (const std::string& n : Names())
            stdfs::remove_all(Path(n.c_str()));
    }
    EXPECT_EQ(
        compat::NotOwnFileText("/d/banlist.json"),
        "Cannot write /d/banlist.json: another file was put under its name while the node ran (it is not "
        "the file this node read or wrote there); it is left as it is. Move it away, and the node saves "
        "there again.");
}

// A user's file exchanged in at the temporary name of a pinned save, once
// the new file has it, is neither installed nor removed: the save is refused
// and the node's own file stays at its name.
TEST_F(InstallFileTest, APinnedSaveInstallsOnlyTheFileItWrote)
{
    const std::string path{Path("banlist.json")};
    const std::string user{Path("user")};
    Put(path, "old");
    Put(user, "user's notes");
    ASSERT_EQ(link(user.c_str(), Path("witness").c_str()), 0);
    compat::PinSavedFile(path);
    bool exchanged{false};
    compat::SetInstallFileHook([&](const std::string& name) {
        if (name != path || exchanged) return;
        for (const std::string& n : Names()) {
            if (!n.starts_with("banlist.json.")) continue;
            exchanged = true;
            ASSERT_EQ(renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, Path(n.c_str()).c_str(), RENAME_EXCHANGE),
                      0);
        }
    });
    errno = 0;
    const compat::FileInstall result{compat::ReplaceRegularFile(path, "new", 0600)};
    compat::SetInstallFileHook({});
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(result, compat::FileInstall::Failed);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(Contents(path), "old");
    EXPECT_EQ(LinksOf(Path("witness")), 2u);
    EXPECT_EQ(Contents(Path("witness")), "user's notes");
    // The next save still replaces the node's own file, not the user's.
    EXPECT_EQ(compat::ReplaceRegularFile(path, "newer", 0600), compat::FileInstall::Installed);
    EXPECT_EQ(Contents(path), "newer");
    EXPECT_EQ(LinksOf(Path("witness")), 2u);
    compat::UnpinSavedFile(path);
}

// After its own file was removed (the anchors, read at start), a pinned save
// only takes an empty name: a file put there since is a user's.
TEST_F(InstallFileTest, APinnedSaveAfterTheOwnFileWasRemovedOnlyTakesAnEmptyName)
{
    const std::string path{Path("anchors.dat")};
    for (const bool user_there : {true, false}) {
        Put(path, "old");
        compat::PinSavedFile(path);
        stdfs::remove(path);
        compat::MarkSavedFileRemoved(path);
        if (user_there) {
            Put(path, "user's notes");
            ASSERT_EQ(link(path.c_str(), Path("witness").c_str()), 0);
        }
        EXPECT_EQ(compat::ReplaceRegularFile(path, "new", 0600),
                  user_there ? compat::FileInstall::NotOwn : compat::FileInstall::Installed);
        EXPECT_EQ(Contents(path), user_there ? "user's notes" : "new");
        EXPECT_EQ(Names(), user_there ? (std::vector<std::string>{"anchors.dat", "witness"})
                                      : (std::vector<std::string>{"anchors.dat"}));
        compat::UnpinSavedFile(path);
        for (const std::string& n : Names())
            stdfs::remove(Path(n.c_str()));
    }
}

} // namespace
