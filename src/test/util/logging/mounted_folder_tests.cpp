// A data folder's twin on a clone of its disk (a block copy: the same
// inodes and birth times) is found by the inodes of its folders, so that a
// folder renamed on the clone is found under its new name.

#include <util/logging/logging.h>
#include <util/logging/mounted_folder.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

namespace {

//! Bind mounts made in a mount namespace of this test process's own, so
//! that none is seen outside it, and none outlives it; each one undone at
//! the end of the scope.
class PrivateBinds
{
public:
    PrivateBinds()
    {
        static const std::string unavailable{[]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string{"no mount namespace: "} + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string{"mounts cannot be made private: "} + std::strerror(errno);
            return {};
        }()};
        m_unavailable = unavailable;
    }
    ~PrivateBinds()
    {
        for (auto it{m_points.rbegin()}; it != m_points.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    PrivateBinds(const PrivateBinds&) = delete;
    PrivateBinds& operator=(const PrivateBinds&) = delete;

    const std::string& Unavailable() const { return m_unavailable; }
    //! Binds the folder `from` at `to`; the reason where refused.
    std::string Bind(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind mount refused: " + std::string{std::strerror(errno)};
        m_points.push_back(to);
        return {};
    }

private:
    std::string m_unavailable;
    std::vector<std::filesystem::path> m_points;
};

//! A line of a mount table: `device` attached at `point`, showing its root.
std::string MountLine(uint64_t device, const std::filesystem::path& point)
{
    return tinyformat::FormatToString("40 1 %u:%u / %s rw,relatime - ext4 /dev/loop9 rw\n", major(device),
                                      minor(device), point.string());
}

struct RenamedTwinCase
{
    const char* name;
    //! Another folder (of other inodes) put at the twin's old name.
    bool old_name_taken;
    //! The other mount shows another file system (its root another inode).
    bool other_file_system;
    //! The place the twin is found at, from the temporary folder; empty:
    //! none is found.
    const char* found;
};

constexpr RenamedTwinCase RENAMED_TWIN_CASES[]{
    {"the folder renamed on the clone", false, false, "disk/nodeX/regtest"},
    {"renamed, another folder at its old name", true, false, "disk/nodeX/regtest"},
    {"another file system at the mount", false, true, ""},
};

} // namespace

// The clone is shown by the real folders "disk" (the clone's disk, its data
// folder renamed to nodeX) and "ours" (a bind of it: this disk, the same
// inodes), this data folder at ours/node a bind of the renamed one; the
// mount table gives the two their device numbers. The twin is looked for at
// the folder's place on the other disk, and where nothing of its identity
// is there, by the inodes of its folders.
TEST(MountedFolderTest, ATwinRenamedOnTheCloneIsFoundByTheInodesOfItsFolders)
{
    for (const RenamedTwinCase& row : RENAMED_TWIN_CASES) {
        SCOPED_TRACE(row.name);
        // The binds are undone before the folders go.
        TempLogDir temp;
        PrivateBinds binds;
        if (!binds.Unavailable().empty())
            GTEST_SKIP() << "no bind mount can be made here: " << binds.Unavailable();
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        std::filesystem::create_directories(root / "disk" / "nodeX" / "regtest");
        std::filesystem::create_directories(root / "disk" / "node");
        std::filesystem::create_directories(root / "ours");
        std::filesystem::create_directories(root / "elsewhere" / "nodeX" / "regtest");
        if (!compat::BirthTimeOfEntry(root.string())) GTEST_SKIP() << "no birth times here";
        if (row.old_name_taken) std::filesystem::create_directories(root / "disk" / "node" / "regtest");
        ASSERT_EQ(binds.Bind(root / "disk", root / "ours"), "");
        ASSERT_EQ(binds.Bind(root / "disk" / "nodeX", root / "ours" / "node"), "");
        const std::filesystem::path folder{root / "ours" / "node" / "regtest"};
        const compat::FileIdentity identity{compat::IdentityOf(folder.string()).value()};
        const int64_t birth{compat::BirthTimeOfEntry(folder.string()).value_or(0)};
        const uint64_t own_disk{identity.device + 1};
        const uint64_t other_disk{identity.device + 2};
        const std::vector<compat::MountEntry> mounts{compat::ParseMountTable(
            MountLine(own_disk, root / "ours") +
            MountLine(other_disk, root / (row.other_file_system ? "elsewhere" : "disk")))};
        const std::optional<std::string> expected{
            *row.found ? std::optional<std::string>{(root / row.found).string()} : std::nullopt};
        EXPECT_EQ(KzLog::TwinMountedFolder(folder.string(), own_disk, identity.inode, birth, mounts),
                  expected);
        // The clone's view of the original still mounted: its recorded
        // folder is found the same way.
        KzLog::MadeFile recorded;
        recorded.identity = compat::FileIdentity{other_disk, identity.inode};
        recorded.birth = birth;
        EXPECT_EQ(KzLog::StillMountedFolder(recorded, folder.string(), own_disk, mounts), expected);
    }
}
