/*
 * Feeds mount table text to the parser and compares the resulting entries, first with made-up
 * lines and then with the table of the running process. The made-up lines are each set between two
 * good ones, so a row tests both its own reading and that its neighbours survive it. The last test
 * ties the parsed device number to the one a file identity carries.
 */
#include <gtest/gtest.h>

#include <compat/files.h>
#include <compat/mounts.h>

#include <algorithm>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace {

struct MountLineCase
{
    const char* name;
    const char* line;
    //! None: the line is left out.
    std::optional<compat::MountEntry> entry;
};

// The third field of a line is the device as major:minor, the fourth the folder inside the mounted
// filesystem and the fifth the mount point. Any number of optional fields may follow the mount
// options, which is why the lone "-" has to be found rather than counted to. Escapes are a
// backslash and three octal digits: \040 is 32, a space, and \134 is 92, a backslash.
const MountLineCase MOUNT_LINE_CASES[]{
    {"a plain mount", "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
     compat::MountEntry{makedev(98, 0), "/", "/mnt1"}},
    {"no optional fields", "50 32 7:0 / /tmp/a rw,relatime - ext4 /dev/loop0 rw",
     compat::MountEntry{makedev(7, 0), "/", "/tmp/a"}},
    {"several optional fields", "51 32 7:1 / /x rw shared:5 master:2 propagate_from:1 - ext4 /dev/loop1 rw",
     compat::MountEntry{makedev(7, 1), "/", "/x"}},
    {"a bind mount of a subfolder", "52 32 259:3 /data/node /srv/node rw - ext4 /dev/nvme0n1p3 rw",
     compat::MountEntry{makedev(259, 3), "/data/node", "/srv/node"}},
    {"a large minor number", "53 32 8:300 / /big rw - ext4 /dev/sdx rw",
     compat::MountEntry{makedev(8, 300), "/", "/big"}},
    {"escaped space, tab, line break and backslash",
     "54 32 7:2 /a\\040b /m\\011n\\012o\\134p rw - ext4 /dev/loop2 rw",
     compat::MountEntry{makedev(7, 2), "/a b", "/m\tn\no\\p"}},
    {"too few fields", "55 32 7:3 / /y", std::nullopt},
    {"no separator", "56 32 7:3 / /y rw shared:1 ext4 /dev/loop3 rw", std::nullopt},
    {"a device without a colon", "57 32 73 / /y rw - ext4 /dev/loop3 rw", std::nullopt},
    {"a device that is no number", "58 32 7:x / /y rw - ext4 /dev/loop3 rw", std::nullopt},
    {"a cut escape", "59 32 7:3 / /y\\04 rw - ext4 /dev/loop3 rw", std::nullopt},
    {"an escape of no octal digits", "60 32 7:3 / /y\\9zz rw - ext4 /dev/loop3 rw", std::nullopt},
    {"a relative mount point", "61 32 7:3 / y rw - ext4 /dev/loop3 rw", std::nullopt},
    {"an empty line", "", std::nullopt},
};

} // namespace

// Each line of the table reads as the mount it lists, its paths unescaped;
// a line that does not read so is left out, and the lines around it stay.
TEST(MountTableTest, EachLineReadsAsItsMountOrIsLeftOut)
{
    for (const MountLineCase& row : MOUNT_LINE_CASES) {
        SCOPED_TRACE(row.name);
        const std::string first{"20 1 0:19 / /proc rw - proc proc rw"};
        const std::string last{"21 1 0:20 / /sys rw - sysfs sysfs rw"};
        const std::vector<compat::MountEntry> mounts{
            compat::ParseMountTable(first + "\n" + row.line + "\n" + last)};
        // The comparison is of whole vectors, so the entries must also come in the order of their
        // lines. A row without an entry leaves just these two neighbours.
        std::vector<compat::MountEntry> expected{compat::MountEntry{makedev(0, 19), "/", "/proc"}};
        if (row.entry) expected.push_back(*row.entry);
        expected.push_back(compat::MountEntry{makedev(0, 20), "/", "/sys"});
        EXPECT_EQ(mounts, expected);
    }
}

// This process's own table lists the device its root folder lies on,
// mounted at "/", as a file's identity gives the device.
TEST(MountTableTest, TheOwnTableListsTheRootFoldersDevice)
{
    const std::optional<std::string> table{compat::ReadMountTable()};
    if (!table) GTEST_SKIP() << "no mount table here";
    const std::vector<compat::MountEntry> mounts{compat::ParseMountTable(*table)};
    const std::optional<compat::FileIdentity> root{compat::IdentityOf("/")};
    ASSERT_TRUE(root.has_value());
    // Mounts can be stacked on the same folder, so "/" may be listed more than once and one entry
    // with the right device is enough.
    EXPECT_TRUE(std::ranges::any_of(mounts, [&](const compat::MountEntry& mount) {
        return mount.mount_point == "/" && mount.device == root->device;
    })) << *table;
}
