/*
 * Builds real files and symbolic links in a temporary folder and compares what LinkTarget returns
 * with the path the links lead to. The first test makes one tree with a store folder, a wallets
 * folder and a link to the store, runs a table of asked and expected paths over it, and ends with
 * two links that point at each other. The second test changes the working directory around a
 * single call. Expected paths start from the canonical base, so both sides of a comparison name
 * real locations.
 */
#include <gtest/gtest.h>

#include <test/fixtures/log_capture.h>
#include <util/files/link_target.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;

/** A folder with a file, links of every kind to it and to where no file
 *  is, and a link to a folder: each path asked is expected to lead to a
 *  path under the folder's real location. */
TEST(LinkTargetTest, FollowsEveryLinkToTheFileItReaches)
{
    const TempLogDir dir;
    // The temporary folder may itself lie behind a link. Without canonical() the expected paths
    // could keep that link while the returned ones have it resolved.
    const sfs::path base{sfs::canonical(dir.Path())};
    sfs::create_directories(base / "store" / "sub");
    sfs::create_directories(base / "wallets" / "w");
    std::ofstream{base / "store" / "kept.dat"} << "kept";
    std::ofstream{base / "store" / "sub" / "deep.dat"} << "deep";
    sfs::create_directory_symlink(base / "store", base / "storelink");
    sfs::create_symlink(base / "store" / "kept.dat", base / "wallets" / "w" / "to_file");
    sfs::create_symlink(base / "wallets" / "w" / "to_file", base / "wallets" / "w" / "to_link");
    // The text counts from the link's own folder: two steps up from wallets/w is base, and
    // store/kept.dat follows from there.
    sfs::create_symlink("../../store/kept.dat", base / "wallets" / "w" / "relative");
    sfs::create_symlink(base / "storelink" / "sub" / "deep.dat", base / "wallets" / "w" / "via_folder_link");
    // Relative to the folder the link lies in, which is the link's target.
    sfs::create_symlink("../store/kept.dat", base / "storelink" / "in_linked_folder");
    sfs::create_symlink(base / "store" / "missing.dat", base / "wallets" / "w" / "dangling");
    sfs::create_symlink("dangling", base / "wallets" / "w" / "to_dangling");
    // loop_b does not exist yet; a symbolic link may be made before its target, which is what lets
    // the two point at each other.
    sfs::create_symlink("loop_b", base / "wallets" / "w" / "loop_a");
    sfs::create_symlink("loop_a", base / "wallets" / "w" / "loop_b");

    struct Case
    {
        std::string what;
        sfs::path asked;
        sfs::path reached;
    };
    // The case with ".." asks for storelink/sub/../kept.dat: storelink leads to store, sub/..
    // leads back to store, so store/kept.dat is reached.
    const std::vector<Case> cases{
        {"a plain file", base / "store" / "kept.dat", base / "store" / "kept.dat"},
        {"a name where nothing is", base / "store" / "new.dat", base / "store" / "new.dat"},
        {"a link to a file", base / "wallets" / "w" / "to_file", base / "store" / "kept.dat"},
        {"a link to a link", base / "wallets" / "w" / "to_link", base / "store" / "kept.dat"},
        {"a relative link", base / "wallets" / "w" / "relative", base / "store" / "kept.dat"},
        {"a link into a folder reached through a folder link", base / "wallets" / "w" / "via_folder_link",
         base / "store" / "sub" / "deep.dat"},
        {"a relative link in a linked folder", base / "storelink" / "in_linked_folder",
         base / "store" / "kept.dat"},
        {"a file through a folder link and a .. step", base / "storelink" / "sub" / ".." / "kept.dat",
         base / "store" / "kept.dat"},
        {"a link whose target is not there", base / "wallets" / "w" / "dangling",
         base / "store" / "missing.dat"},
        {"a relative link to such a link", base / "wallets" / "w" / "to_dangling",
         base / "store" / "missing.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinkTarget(fs::path{c.asked}), fs::path{c.reached}) << c.what;
    }
    // A loop ends somewhere on the loop, not in a hang.
    const fs::path looped{LinkTarget(fs::path{base / "wallets" / "w" / "loop_a"})};
    // Only the folder is compared, so either of the two looping names is accepted as the end.
    EXPECT_EQ(looped.parent_path(), fs::path{base / "wallets" / "w"});
}

TEST(LinkTargetTest, RelativePathIsTakenFromTheWorkingDirectory)
{
    const TempLogDir dir;
    const sfs::path base{sfs::canonical(dir.Path())};
    std::ofstream{base / "kept.dat"} << "kept";
    sfs::create_symlink("kept.dat", base / "link");
    const sfs::path before{sfs::current_path()};
    // The working directory belongs to the whole process, so it is put back right after the call
    // and before the check.
    sfs::current_path(base);
    const fs::path reached{LinkTarget(fs::path{"link"})};
    sfs::current_path(before);
    EXPECT_EQ(reached, fs::path{base / "kept.dat"});
}

} // namespace
