// The whole-file saves of the mempool and of the fee estimators write a new
// temporary beside the file and rename it into place: whatever stands
// beside the file under a name an older version used for its temporary (a
// user's file, a link to one) is neither written through nor removed.
#include <node/fees/block_policy_estimator.h>
#include <node/fees/mempool_policy_estimator.h>
#include <node/mempool/mempool_persist.h>

#include <test/fixtures/fee_estimator_node.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

std::string ReadText(const stdfs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void WriteText(const stdfs::path& path, const std::string& text)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
}

std::set<std::string> Names(const stdfs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator{folder})
        names.insert(entry.path().filename().string());
    return names;
}

/** A saver of one whole file: writes its file at the path given. */
struct Saver
{
    std::string name;
    std::function<void(test_fees::EstimatorNode&, const stdfs::path&)> save;
};

/** What stands at "<file>.new" before the save. */
enum class InTheWay { LinkToUsersFile, UsersFile };

class SavedFilesTest : public ::testing::Test
{
protected:
    // Version 1 files carry no random key: two saves of one mempool give
    // the same bytes.
    test_fees::EstimatorNode m_env{8, [](kernel::MemPoolOptions& opts) { opts.write_v1_file = true; }};
};

TEST_F(SavedFilesTest, AFileOrLinkAtTheOldTemporaryNameIsLeftAsItIs)
{
    m_env.AddTx(200, 1000);
    const std::vector<Saver> savers{
        {"mempool.dat", [](test_fees::EstimatorNode& env,
                           const stdfs::path& path) { EXPECT_TRUE(node::DumpMempool(env.Pool(), path)); }},
        {"block_policy_estimates.dat",
         [](test_fees::EstimatorNode&, const stdfs::path& path) {
             CBlockPolicyEstimator est{path, false};
             est.FlushFeeEstimates();
         }},
        {"mempool_policy_estimator.dat",
         [](test_fees::EstimatorNode& env, const stdfs::path& path) {
             MemPoolFeeRateEstimator est{path, &env.Pool(), &env.Chainman()};
             est.FlushMinedBlockStats();
         }},
    };
    int n{0};
    for (const Saver& saver : savers) {
        // The bytes a save writes where nothing is in the way.
        const stdfs::path reference{m_env.Dir() / ("reference_" + saver.name) / saver.name};
        stdfs::create_directories(reference.parent_path());
        saver.save(m_env, reference);
        const std::string expected{ReadText(reference)};
        ASSERT_FALSE(expected.empty()) << saver.name;

        for (const InTheWay in_the_way : {InTheWay::LinkToUsersFile, InTheWay::UsersFile}) {
            SCOPED_TRACE(saver.name + (in_the_way == InTheWay::LinkToUsersFile ? " link" : " file"));
            const stdfs::path folder{m_env.Dir() / ("case_" + std::to_string(n++))};
            stdfs::create_directories(folder);
            const stdfs::path target{folder / saver.name};
            const stdfs::path old_temp{folder / (saver.name + ".new")};
            const std::string users_words{"the user's own notes\n"};
            const stdfs::path users_file{in_the_way == InTheWay::UsersFile ? old_temp : folder / "notes.txt"};
            WriteText(users_file, users_words);
            if (in_the_way == InTheWay::LinkToUsersFile) stdfs::create_symlink(users_file, old_temp);
            const std::set<std::string> before{Names(folder)};

            saver.save(m_env, target);

            EXPECT_EQ(ReadText(users_file), users_words);
            EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(users_file)));
            if (in_the_way == InTheWay::LinkToUsersFile) {
                EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(old_temp)));
                std::error_code error;
                EXPECT_EQ(stdfs::read_symlink(old_temp, error), users_file);
            }
            EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target)));
            EXPECT_EQ(ReadText(target), expected);
            // The saved file came in; no temporary is left beside it.
            std::set<std::string> after{before};
            after.insert(saver.name);
            EXPECT_EQ(Names(folder), after);
        }
    }
}

} // namespace
