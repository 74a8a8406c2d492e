// The peers and anchors files: their bytes, every damaged or missing file
// with its outcome, and saves interrupted by SIGKILL.
#include <node/net/addrdb.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/netgroup.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <compat/module_path.h>
#include <compat/spawn.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/entry_kinds.h>
#include <test/fixtures/log_capture.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_addr::IPv4;
namespace stdfs = std::filesystem;

std::string ReadBytes(const stdfs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteBytes(const stdfs::path& p, const std::string& bytes)
{
    std::ofstream out{p, std::ios::binary | std::ios::trunc};
    out << bytes;
}

std::string DoubleSha(const std::string& bytes)
{
    unsigned char digest[32];
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Digest(digest);
    Sha256Hasher{}.Append(digest, 32).Digest(digest);
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

std::string Magic()
{
    const auto& m = GetChainParams().MessageStart();
    return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

std::string ErrorOf(const util::Result<std::unique_ptr<AddrMan>>& result)
{
    return result ? std::string{} : ResultErrorMessage(result).untranslated;
}

/** A data directory with the regtest network selected. */
class AddrDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        for (const char* name : {"-datadir=<dir>", "-checkaddrman=<n>", "-test=<option>"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        m_args.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
        m_args.ForceSetOption("-test", "addrman");
        stdfs::create_directories(m_args.GetNetworkDataDir());
        m_net_dir = m_args.GetNetworkDataDir();
        SetMockTime(1700000000s);
    }
    void TearDown() override { SetMockTime(0s); }

    stdfs::path Peers() const { return m_net_dir / "peers.dat"; }

    /** Everything in the network directory but `except`, with its bytes. */
    std::map<std::string, std::string> Others(const std::string& except) const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : stdfs::directory_iterator{m_net_dir}) {
            const std::string name = entry.path().filename().string();
            if (name != except && entry.is_regular_file()) out[name] = ReadBytes(entry.path());
        }
        return out;
    }

    TempLogDir m_dir;
    ArgsManager m_args;
    stdfs::path m_net_dir;
    NetGroupManager m_groups{{}, {}};
};

TEST_F(AddrDbTest, MissingFileIsCreatedWithTheEmptyLayout)
{
    LogCapture log;
    const auto loaded = LoadAddrman(m_groups, m_args);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Count(), 0u);
    const std::string file = ReadBytes(Peers());
    ASSERT_EQ(file.size(), 4210u);
    // The body of an empty deterministic manager, as the manager writes it.
    DataStream body;
    (*loaded)->Serialize(body);
    const std::string body_bytes(reinterpret_cast<const char*>(body.data()), body.size());
    EXPECT_EQ(file, Magic() + body_bytes + DoubleSha(Magic() + body_bytes));
    bool logged = false;
    for (const std::string& line : log.Lines()) {
        logged |= line.find("Creating peers.dat because the file was not found (\"" + fs::PathToUtf8(Peers()) + "\")") !=
                  std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(AddrDbTest, SavedManagerLoadsBack)
{
    AddrMan addrman{m_groups, true, 0};
    for (int i = 0; i < 300; ++i) {
        addrman.Add({CAddress{CService{IPv4(uint8_t(1 + i), 2, 3, 4), 8333}, NODE_NETWORK, NodeSeconds{1699999000s}}},
                    IPv4(uint8_t(1 + i % 50), 9, 9, 9));
    }
    ASSERT_TRUE(SaveAddrman(m_args, addrman));
    // Bytes after the checksum are ignored.
    WriteBytes(Peers(), ReadBytes(Peers()) + "trailing");
    const auto loaded = LoadAddrman(m_groups, m_args);
    ASSERT_TRUE(loaded) << ErrorOf(loaded);
    EXPECT_EQ((*loaded)->Count(), addrman.Count());
    EXPECT_GT(addrman.Count(), 200u);
    // No temporary file is left beside the target.
    EXPECT_EQ(Others("peers.dat").size(), 0u);
}


TEST_F(AddrDbTest, DamagedFilesAreErrorsAndStayUntouched)
{
    AddrMan addrman{m_groups, true, 0};
    addrman.Add({CAddress{CService{IPv4(1, 2, 3, 4), 8333}, NODE_NETWORK, NodeSeconds{1699999000s}}}, IPv4(5, 5, 5, 5));
    ASSERT_TRUE(SaveAddrman(m_args, addrman));
    const std::string good = ReadBytes(Peers());
    WriteBytes(m_net_dir / "anchors.dat", "anchors");
    WriteBytes(m_net_dir / "banlist.json", "[]");

    std::string other_net = good;
    other_net[0] ^= 1;
    std::string bad_sum = good;
    bad_sum.back() ^= 1;
    std::string bad_success = good;
    // The last success of the one new entry: after the 46-byte header, the
    // 21-byte address record and the 6-byte source.
    bad_success[4 + 46 + 21 + 6] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"other network", other_net, "Invalid network magic number"},
        {"checksum", bad_sum, "Checksum mismatch, data corrupted"},
        {"last success", bad_success, "Checksum mismatch, data corrupted"},
        {"truncated", good.substr(0, good.size() - 40), "end of file"},
        {"empty", "", "end of file"},
    };
    for (const auto& c : cases) {
        WriteBytes(Peers(), c.bytes);
        const auto others = Others("peers.dat");
        const std::string error = ErrorOf(LoadAddrman(m_groups, m_args));
        EXPECT_NE(error.find("Invalid or corrupt peers.dat ("), std::string::npos) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(ReadBytes(Peers()), c.bytes) << c.name;
        EXPECT_EQ(Others("peers.dat"), others) << c.name;
    }

    // An entry that exists but is no file is no missing file, nor a damaged
    // one: its kind is named, with the way out, and it is left as it is.
    stdfs::remove(Peers());
    const std::string path{fs::PathToUtf8(Peers())};
    // A device is of the test's own (the null device's numbers), never one
    // of the system's; only where the test may make one.
    for (const EntryKindMaker& k : NotRegularEntryMakers(/*with_folder=*/true)) {
        if (k.make(Peers()) != 0) {
            EXPECT_STREQ(k.kind, "a device") << "cannot make " << k.kind;
            continue;
        }
        const auto status{stdfs::symlink_status(Peers()).type()};
        EXPECT_EQ(ErrorOf(LoadAddrman(m_groups, m_args)),
                  path + " is " + k.kind +
                      ", not a regular file, and is left as it is: move it out of the way to have a new "
                      "peers.dat created on the next start.");
        EXPECT_EQ(stdfs::symlink_status(Peers()).type(), status) << k.kind;
        stdfs::remove(Peers());
    }
}

TEST_F(AddrDbTest, TooNewFileIsKeptAsBackup)
{
    AddrMan addrman{m_groups, true, 0};
    ASSERT_TRUE(SaveAddrman(m_args, addrman));
    std::string newer = ReadBytes(Peers());
    newer[4] = 9;
    newer[5] = 37;
    const std::string path{fs::PathToUtf8(Peers())};
    const struct
    {
        const char* name;
        std::vector<std::string> taken; // names beside peers.dat: files, or folders when ending in '/'
        std::string kept;               // empty: it cannot be moved and start-up stops
    } cases[] = {
        {"free name", {}, "peers.dat.bak"},
        // An earlier backup, or a file of the user's, is never replaced.
        {"a file at .bak", {"peers.dat.bak"}, "peers.dat.bak.1"},
        {"a folder at .bak", {"peers.dat.bak/"}, "peers.dat.bak.1"},
        {"two names taken", {"peers.dat.bak", "peers.dat.bak.1"}, "peers.dat.bak.2"},
        {"every name taken", {}, ""},
    };
    for (const auto& c : cases) {
        for (const auto& entry : stdfs::directory_iterator{m_net_dir})
            stdfs::remove_all(entry.path());
        std::vector<std::string> taken{c.taken};
        if (c.kept.empty()) {
            taken.push_back("peers.dat.bak");
            for (int n = 1; n <= 999; ++n)
                taken.push_back("peers.dat.bak." + std::to_string(n));
        }
        for (const std::string& name : taken) {
            if (name.ends_with('/')) {
                stdfs::create_directories(m_net_dir / name / "inside");
            } else {
                WriteBytes(m_net_dir / name, "an older backup " + name);
            }
        }
        WriteBytes(Peers(), newer);
        LogCapture log;
        const auto loaded = LoadAddrman(m_groups, m_args);
        if (c.kept.empty()) {
            EXPECT_EQ(ErrorOf(loaded), "Failed to rename invalid peers.dat file \"" + path +
                                           "\": it cannot be moved aside: " + path + ".bak and " + path +
                                           ".bak.1 to " + path +
                                           ".bak.999 are all taken. Please move or delete it and try again.")
                << c.name;
            EXPECT_EQ(ReadBytes(Peers()), newer) << c.name;
        } else {
            ASSERT_TRUE(loaded) << c.name << ": " << ErrorOf(loaded);
            EXPECT_TRUE(
                HasLineContaining(log.Lines(), "Creating new peers.dat because the file version was not "
                                               "compatible (\"" +
                                                   path + "\"). Original backed up to " + c.kept))
                << c.name;
            EXPECT_EQ(ReadBytes(m_net_dir / c.kept), newer) << c.name;
            EXPECT_EQ(ReadBytes(Peers()).size(), 4210u) << c.name;
        }
        for (const std::string& name : taken) {
            if (name.ends_with('/')) {
                EXPECT_TRUE(stdfs::is_directory(m_net_dir / name / "inside")) << c.name;
            } else {
                EXPECT_EQ(ReadBytes(m_net_dir / name), "an older backup " + name) << c.name;
            }
        }
    }
}

TEST_F(AddrDbTest, AnchorsAreReadOnceAndRemoved)
{
    const stdfs::path path = m_net_dir / "anchors.dat";
    DumpAnchors(path, {});
    const std::string empty = ReadBytes(path);
    EXPECT_EQ(empty, Magic() + std::string(1, '\0') + DoubleSha(Magic() + std::string(1, '\0')));
    {
        LogCapture log;
        EXPECT_TRUE(ReadAnchors(path).empty());
        bool logged = false;
        for (const std::string& line : log.Lines()) logged |= line.find("Loaded 0 addresses from \"anchors.dat\"") != std::string::npos;
        EXPECT_TRUE(logged);
    }
    EXPECT_FALSE(stdfs::exists(path));

    const std::vector<CAddress> anchors{CAddress{CService{IPv4(1, 2, 3, 4), 8333}, NODE_NETWORK, NodeSeconds{1699999000s}},
                                        CAddress{CService{IPv4(5, 6, 7, 8), 1}, NODE_NONE, NodeSeconds{1699999001s}}};
    DumpAnchors(path, anchors);
    const std::vector<CAddress> back = ReadAnchors(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(CService{back[1]}, CService{anchors[1]});
    EXPECT_EQ(back[0].m_services, NODE_NETWORK);
    EXPECT_FALSE(stdfs::exists(path));

    DumpAnchors(path, anchors);
    std::string damaged = ReadBytes(path);
    damaged[10] ^= 1;
    WriteBytes(path, damaged);
    EXPECT_TRUE(ReadAnchors(path).empty());
    EXPECT_FALSE(stdfs::exists(path));
    // A damaged file is kept aside, not removed.
    EXPECT_EQ(ReadBytes(m_net_dir / "anchors.dat.bak"), damaged);
    EXPECT_TRUE(ReadAnchors(path).empty());
}

// A file at anchors.dat that does not read as the node's (a user's notes,
// short or long; anything but the node's own bytes) is moved aside to the
// first free "anchors.dat.bak[.N]" name with its bytes, never over an
// earlier one, and said so; a save of the run then takes the name.
TEST_F(AddrDbTest, UsersFileAtAnchorsIsMovedAsideNotRemoved)
{
    const stdfs::path path = m_net_dir / "anchors.dat";
    struct Case
    {
        const char* label;
        std::string bytes;
        std::vector<std::string> taken;
        std::string kept_as;
        //! anchors.dat is a link to a user's file holding the bytes.
        bool link{false};
    };
    const std::string note{"my notes, not the node's\n"};
    std::string many_notes;
    for (int i{0}; i < 40; ++i)
        many_notes += note;
    const std::vector<Case> cases{
        {"one line", note, {}, "anchors.dat.bak"},
        {"many lines", many_notes, {}, "anchors.dat.bak"},
        {"a byte", "x", {}, "anchors.dat.bak"},
        {"backup taken", note, {"anchors.dat.bak"}, "anchors.dat.bak.1"},
        {"two backups taken", many_notes, {"anchors.dat.bak", "anchors.dat.bak.1"}, "anchors.dat.bak.2"},
        {"a link to a user's file", note, {}, "anchors.dat.bak", true},
    };
    const stdfs::path users{m_dir.Path() / "users"};
    stdfs::create_directories(users);
    const stdfs::path users_file{users / "notes.txt"};
    for (const Case& c : cases) {
        if (c.link) {
            WriteBytes(users_file, c.bytes);
            stdfs::create_symlink(users_file, path);
        } else {
            WriteBytes(path, c.bytes);
        }
        for (const std::string& name : c.taken)
            WriteBytes(m_net_dir / name, "an older backup " + name);
        LogCapture log;
        EXPECT_TRUE(ReadAnchors(path).empty()) << c.label;
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << c.label;
        EXPECT_EQ(ReadBytes(m_net_dir / c.kept_as), c.bytes) << c.label;
        for (const std::string& name : c.taken)
            EXPECT_EQ(ReadBytes(m_net_dir / name), "an older backup " + name) << c.label;
        const std::string moved{c.link ? "Moved the link \"" + path.string() + "\" (it leads to '" +
                                             users_file.string() + "', which is unreadable as anchors: "
                                       : "Moved the unreadable anchors file \"" + path.string() + "\" ("};
        const std::string kept{
            c.link ? ") to \"" + (m_net_dir / c.kept_as).string() +
                         "\"; only the link was moved, the file it leads to is unchanged. The "
                         "node's next save of its anchors takes its place."
                   : ") to \"" + (m_net_dir / c.kept_as).string() +
                         "\"; the node's next save of its anchors takes its place."};
        bool logged{false};
        for (const std::string& line : log.Lines()) {
            logged |= line.find(moved) != std::string::npos && line.find(kept) != std::string::npos;
        }
        EXPECT_TRUE(logged) << c.label;
        if (c.link) {
            EXPECT_EQ(stdfs::read_symlink(m_net_dir / c.kept_as), users_file) << c.label;
            EXPECT_EQ(ReadBytes(users_file), c.bytes) << c.label;
        }
        // The name is free: the save of the run writes the node's file there.
        const std::vector<CAddress> anchors{CAddress{CService{IPv4(1, 2, 3, 4), 8333}, NODE_NETWORK}};
        DumpAnchors(path, anchors);
        EXPECT_EQ(ReadAnchors(path).size(), 1u) << c.label;
        EXPECT_EQ(ReadBytes(m_net_dir / c.kept_as), c.bytes) << c.label;
        for (const auto& entry : stdfs::directory_iterator{m_net_dir}) {
            if (entry.path().filename().string().starts_with("anchors.dat")) stdfs::remove(entry.path());
        }
    }
}

// What is no regular file at anchors.dat, a socket too, and a device where
// the test may make one, is named by its kind and left, unopened: only a
// file read and found damaged is dropped.
TEST_F(AddrDbTest, AnchorsOfAnotherKindAreLeftUnread)
{
    const stdfs::path path = m_net_dir / "anchors.dat";
    const std::vector<EntryKindMaker> cases{NotRegularEntryMakers(/*with_folder=*/true)};
    for (const auto& c : cases) {
        if (c.make(path) != 0) {
            ASSERT_EQ(std::string{c.kind}, "a device") << std::strerror(errno);
            continue; // only root makes a device
        }
        const auto type{stdfs::symlink_status(path).type()};
        LogCapture log;
        EXPECT_TRUE(ReadAnchors(path).empty()) << c.kind;
        bool warned{false};
        for (const std::string& line : log.Lines()) {
            warned |=
                line.find(path.string() + " is " + c.kind +
                          ", not a regular file; the anchors file is left as it is, unread") != std::string::npos;
        }
        EXPECT_TRUE(warned) << c.kind;
        EXPECT_EQ(stdfs::symlink_status(path).type(), type) << c.kind;
        stdfs::remove(path);
    }
}

// A pipe, or a device when the test may make one, at peers.dat or
// anchors.dat is not replaced by the save at stop: it stays as it is, the
// save of that file is skipped with a warning that names it, and no
// temporary file stays beside it.
TEST_F(AddrDbTest, PipeOrDeviceAtTheFileIsLeft)
{
    AddrMan addrman{m_groups, true, 0};
    addrman.Add({CAddress{CService{IPv4(1, 2, 3, 4), 8333}, NODE_NETWORK, NodeSeconds{1699999000s}}},
                IPv4(5, 6, 7, 8));
    const std::vector<CAddress> anchors{CAddress{CService{IPv4(1, 2, 3, 5), 8333}, NODE_NETWORK}};
    const stdfs::path anchors_path{m_net_dir / "anchors.dat"};
    for (const bool device : {false, true}) {
        for (const stdfs::path& path : {Peers(), anchors_path}) {
            const std::string name{path.filename().string() + (device ? " (a device)" : " (a pipe)")};
            // A device of the test's own (the null device's numbers): never
            // one of the system's.
            if (device ? mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0
                       : mkfifo(path.c_str(), 0600) != 0) {
                ASSERT_TRUE(device) << name;
                continue;
            }
            LogCapture log;
            if (path == Peers()) {
                EXPECT_FALSE(SaveAddrman(m_args, addrman)) << name;
            } else {
                DumpAnchors(path, anchors);
            }
            EXPECT_TRUE(device ? stdfs::is_character_file(path) : stdfs::is_fifo(path)) << name;
            size_t warned{0};
            for (const std::string& line : log.Lines()) {
                warned +=
                    line.find(fs::PathToUtf8(path) + (device ? " is a device" : " is a named pipe") +
                              ", not a regular file, and is left as it is: it is not saved. Move it away so "
                              "that the node can keep the file.") != std::string::npos;
            }
            EXPECT_EQ(warned, 1u) << name;
            std::vector<std::string> names;
            for (const auto& entry : stdfs::directory_iterator{m_net_dir})
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{path.filename().string()}) << name;
            stdfs::remove(path);
        }
    }
}

// A link at peers.dat or anchors.dat, dangling or not, is never the node's
// file: the save leaves the link as it is, writes nothing through it and
// says so; no temporary stays beside it. Anchors are read first, as at a
// start: a link that the read left is still left by the save at the stop.
TEST_F(AddrDbTest, LinkAtTheFileIsLeftAndNotSaved)
{
    AddrMan addrman{m_groups, true, 0};
    addrman.Add({CAddress{CService{IPv4(1, 2, 3, 4), 8333}, NODE_NETWORK, NodeSeconds{1699999000s}}},
                IPv4(5, 6, 7, 8));
    const std::vector<CAddress> anchors{CAddress{CService{IPv4(1, 2, 3, 5), 8333}, NODE_NETWORK}};
    const stdfs::path users{m_dir.Path() / "users"};
    stdfs::create_directories(users);
    WriteBytes(users / "notes.txt", "my notes, not the node's\n");
    const struct
    {
        const char* kind;
        stdfs::path target;
    } links[] = {
        {"dangling", users / "nothing-here.txt"},
        {"to a folder", users},
        {"to a file", users / "notes.txt"},
    };
    const stdfs::path anchors_path{m_net_dir / "anchors.dat"};
    for (const auto& link : links) {
        for (const stdfs::path& path : {Peers(), anchors_path}) {
            const std::string name{path.filename().string() + " " + link.kind};
            stdfs::create_symlink(link.target, path);
            LogCapture log;
            if (path == Peers()) {
                EXPECT_FALSE(SaveAddrman(m_args, addrman)) << name;
            } else {
                // A link to a file is moved aside by the read; the others stay.
                if (link.target != users / "notes.txt") {
                    EXPECT_TRUE(ReadAnchors(path).empty()) << name;
                    // The start tells it leaves the link.
                    const std::string left{
                        link.target == users
                            ? " is a link to the folder '" + users.string() +
                                  "', not a regular file; the anchors file is left as it is, unread: remove "
                                  "the "
                                  "link (what it leads to stays as it is), or put the node's file there."
                            : " is a link (to '" + link.target.string() +
                                  "') that leads to no file; the anchors file is left as it is, unread: "
                                  "remove "
                                  "it, or put the node's file there."};
                    EXPECT_TRUE(HasLineContaining(log.Lines(), fs::PathToUtf8(path) + left)) << name;
                }
                DumpAnchors(path, anchors);
            }
            EXPECT_TRUE(stdfs::is_symlink(path)) << name;
            EXPECT_EQ(stdfs::read_symlink(path), link.target) << name;
            const std::string what{path == Peers() ? "peers file" : "anchors file"};
            EXPECT_TRUE(HasLineContaining(log.Lines(), fs::PathToUtf8(path) + " is a link (to '" +
                                                           link.target.string() + "'); the " + what +
                                                           " is left as it is and not saved: remove it, and "
                                                           "the node saves its own file there again."))
                << name;
            EXPECT_EQ(ReadBytes(users / "notes.txt"), "my notes, not the node's\n") << name;
            EXPECT_FALSE(stdfs::exists(users / "nothing-here.txt")) << name;
            std::vector<std::string> names;
            for (const auto& entry : stdfs::directory_iterator{m_net_dir})
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{path.filename().string()}) << name;
            std::vector<std::string> user_names;
            for (const auto& entry : stdfs::directory_iterator{users})
                user_names.push_back(entry.path().filename());
            EXPECT_EQ(user_names, std::vector<std::string>{"notes.txt"}) << name;
            stdfs::remove(path);
            compat::UnpinSavedFile(fs::PathToUtf8(path));
        }
    }
}

// The child of the crash test: saves two different managers in turn, and
// changes the ban list, until it is killed. Run only by the test below.
TEST_F(AddrDbTest, DISABLED_CrashChildSavesInALoop)
{
    std::string dir;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.starts_with("--crash-datadir=")) dir = arg.substr(16);
    }
    ASSERT_FALSE(dir.empty());
    ArgsManager args;
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.ForceSetOption("-datadir", dir);
    AddrMan small{m_groups, true, 0};
    AddrMan large{m_groups, true, 0};
    for (int i = 0; i < 2000; ++i) {
        large.Add({CAddress{CService{IPv4(uint8_t(1 + i % 200), uint8_t(i / 200), 3, 4), 8333}, NODE_NETWORK,
                            NodeSeconds{1699999000s}}},
                  IPv4(uint8_t(1 + i % 50), 9, 9, 9));
    }
    // Tell the parent that saving has begun.
    ASSERT_TRUE(SaveAddrman(args, small));
    WriteBytes(stdfs::path{dir} / "started", "1");
    BanMan banman{args.GetNetworkDataDir() / "banlist", nullptr, 86400};
    for (int round = 0;; ++round) {
        SaveAddrman(args, large);
        SaveAddrman(args, small);
        banman.BanAddress(IPv4(1, 2, 3, uint8_t(round)));
        if (round % 8 == 7) banman.ClearAllBans();
    }
}

TEST_F(AddrDbTest, KilledSavesLeaveOldOrNewFile)
{
    const std::string self = compat::ProgramModulePath();
    std::mt19937 rng{7};
    for (int round = 0; round < 6; ++round) {
        stdfs::remove(m_dir.Path() / "started");
        int pid = 0;
        ASSERT_EQ(compat::SpawnProcess({self, "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=AddrDbTest.DISABLED_CrashChildSavesInALoop",
                                        "--crash-datadir=" + fs::PathToUtf8(m_dir.Path())},
                                       0, 1, 2, pid),
                  0);
        while (!stdfs::exists(m_dir.Path() / "started")) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        ASSERT_TRUE(compat::KillProcess(pid));
        compat::WaitForProcess(pid);
        const auto loaded = LoadAddrman(m_groups, m_args);
        ASSERT_TRUE(loaded) << ErrorOf(loaded);
        const size_t n = (*loaded)->Count();
        ASSERT_TRUE(n == 0 || n > 1000) << n;
        // The ban list loads, so no damaged file is set aside.
        const stdfs::path ban_base = m_net_dir / "banlist";
        {
            BanMan banman{ban_base, nullptr, 86400};
            banmap_t bans;
            banman.CopyBanMap(bans);
            // A child clears its bans every eight; it starts from the up to
            // eight left by the child before it, so at most sixteen.
            ASSERT_LE(bans.size(), 16u);
        }
        ASSERT_FALSE(stdfs::exists(m_net_dir / "banlist.json.bak"));
    }
}

} // namespace
