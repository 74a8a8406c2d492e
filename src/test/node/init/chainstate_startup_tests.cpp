/*
 * Runs node startup against data directories prepared in different states and checks the load
 * status, the message, the log and what is left in the node context. A test sets the command-line
 * words, plants files or databases under the data directory, calls Load on a StartupNode and
 * inspects the result. Earlier state comes either from files written by hand or from a complete
 * first run that records a recycle mode. Options are set before DataDir is asked for, and a
 * planted database is closed before Load opens the same directory.
 */
#include <node/init/chainstate_startup.h>

#include <node/blockstorage/block_tree_db.h>
#include <node/init/shutdown.h>
#include <node/kvstore/dbwrapper.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembly_options.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/startup_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using node::ChainstateLoadStatus;

// Base words for the recycling tests. No recycle mode is named here, so a test that wants one
// appends it through With.
const std::vector<std::string> RECYCLE{"-regtest", "-test=recycle"};

// Takes the first list by value, so appending to it leaves the shared RECYCLE constant unchanged.
// With(RECYCLE, {"-reindex"}) gives "-regtest", "-test=recycle", "-reindex" in that order.
std::vector<std::string> With(std::vector<std::string> words, const std::vector<std::string>& more)
{
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    // An output stream does not create missing directories, and "blocks" may not exist yet when a
    // test plants a file before the first Load.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given on platforms that translate line ends. Opening
    // truncates an older file, and an empty string still leaves an empty file, which is what the
    // marker tests plant.
    std::ofstream out{path, std::ios::binary};
    out << bytes;
}

/** A first run in `mode` that ends cleanly: the chainstate records the
 *  mode and the session marker is gone. */
void RecordMode(StartupNode& node, const std::string& mode)
{
    node.SetOptions(With(RECYCLE, {"-recyclemode=" + mode}));
    // ASSERT macros need a function returning void, and a failure leaves this helper only. The
    // calling test goes on with the failure already recorded.
    ASSERT_EQ(std::get<0>(node.Load()), ChainstateLoadStatus::OK);
    node.context->chainstate_ready = true;
    node::Shutdown(*node.context);
    ASSERT_FALSE(fs::exists(node.DataDir() / node::RECYCLE_UNCLEAN_MARKER));
    // The same node is loaded again by the callers. Reset has to leave the data directory in
    // place, since the later checks depend on the mode recorded there.
    node.Reset();
}

// GoogleTest builds a new fixture for each test, so m_node starts without state from another test.
// Tests that loop over cases create a local StartupNode per case instead, for the same separation.
class ChainstateStartupTest : public ::testing::Test
{
protected:
    // Hides the free function of the same name inside the fixture. Tests that pass their own node
    // therefore have to write ::RecordMode.
    void RecordMode(const std::string& mode) { ::RecordMode(m_node, mode); }

    StartupNode m_node;
};

TEST_F(ChainstateStartupTest, FreshDirectoryLoadsAndRecordsTheSession)
{
    m_node.SetOptions(RECYCLE);
    const auto [status, message]{m_node.Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::OK) << message.untranslated;
    // The marker exists while a session is open. If it is still there at the next start, the
    // previous run did not end cleanly.
    EXPECT_TRUE(fs::exists(m_node.DataDir() / node::RECYCLE_UNCLEAN_MARKER));
    ASSERT_TRUE(m_node.context->chainman);
    // The flag tells how the previous run ended. The marker that this very load has just written
    // must not count.
    EXPECT_FALSE(m_node.context->chainman->m_options.recycle_unclean_start);
    std::lock_guard lock{m_node.context->notifications->m_tip_block_mutex};
    EXPECT_TRUE(m_node.context->notifications->ReadChainstateLoaded());
}

TEST_F(ChainstateStartupTest, RecordedModeIsKeptWhenNoneIsConfigured)
{
    // Both modes are tried so that one of the passes has to differ from whatever the default is. A
    // load that ignored the recorded mode would fail that pass.
    for (const char* mode : {"index", "block"}) {
        SCOPED_TRACE(mode);
        StartupNode node;
        ::RecordMode(node, mode);
        node.SetOptions(RECYCLE);
        LogCapture log;
        ASSERT_EQ(std::get<0>(node.Load()), ChainstateLoadStatus::OK);
        EXPECT_TRUE(HasLineContaining(log.Lines(), std::string{"Keeping recorded recycle mode "} + mode +
                                                       " from existing chainstate"));
        // The cast to std::string compares the text; comparing two const char pointers would
        // compare addresses.
        EXPECT_EQ(node.context->chainman->m_options.recycle_mode,
                  std::string{mode} == "block" ? RecycleMode::BLOCK : RecycleMode::INDEX);
    }
}

TEST_F(ChainstateStartupTest, ExplicitOtherModeIsRefusedWithoutReindex)
{
    RecordMode("block");
    m_node.SetOptions(With(RECYCLE, {"-recyclemode=index"}));
    const auto [status, message]{m_node.Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::INCOMPATIBLE_DATA);
    EXPECT_EQ(message.untranslated,
              "This chainstate uses recycle mode block. Start with -recyclemode=block, or use "
              "-reindex to rebuild in another mode.");
    // The refusal comes back without a chainstate manager in the context, so a caller must not use
    // chainman after this status.
    EXPECT_FALSE(m_node.context->chainman);
}

TEST_F(ChainstateStartupTest, ExplicitOtherModeWithReindexWarnsAndRebuilds)
{
    RecordMode("block");
    m_node.SetOptions(With(RECYCLE, {"-recyclemode=index", "-reindex"}));
    LogCapture log;
    // The reindex request is passed as an argument as well as in the option words. The empty first
    // argument stands where other tests pass the recycle index check.
    const auto [status, message]{m_node.Load({}, /*do_reindex=*/true)};
    EXPECT_EQ(status, ChainstateLoadStatus::OK) << message.untranslated;
    EXPECT_TRUE(
        HasLineContaining(log.Lines(), "Rebuilding in index mode; previous chainstate was block mode (" +
                                           fs::PathToUtf8(m_node.DataDir() / "chainstate") + ")"));
    EXPECT_EQ(m_node.context->chainman->m_options.recycle_mode, RecycleMode::INDEX);
}

// Expected when a reindex is requested without a mode and none can be read from the directory:
// rebuilding would need a mode that nobody has named.
const char* const UNDETERMINED{"Cannot determine the existing recycle mode. Specify -recyclemode=index or "
                               "-recyclemode=block with -reindex, or synchronize a fresh data directory."};
// Expected when block files hold data, the chainstate is absent and no reindex is requested.
const char* const NO_METADATA{"Cannot verify the format of existing block history without chainstate "
                              "metadata. Use -reindex, or synchronize a fresh data directory."};

TEST_F(ChainstateStartupTest, BlockFilesWithoutChainstate)
{
    struct Case
    {
        const char* file;
        std::string bytes;
        bool reindex;
        const char* message; // null: loads
    };
    const std::string data{"\x01\x02\x03", 3};
    // Parentheses are required. With braces the two values would be taken as a list of characters,
    // and 4096 does not fit in one.
    const std::string zeros(4096, '\0');
    // A name with the prefix blk or rev and the suffix .dat counts as history once it holds
    // nonzero data, even "blk.dat" without a number. The 4096 zero bytes load, as do a wrong
    // suffix and a wrong prefix. The first two rows differ only in the reindex flag, which changes
    // the message from NO_METADATA to UNDETERMINED.
    const std::vector<Case> cases{
        {"blk00000.dat", data, false, NO_METADATA},
        {"blk00000.dat", data, true, UNDETERMINED},
        {"rev00003.dat", data, false, NO_METADATA},
        {"blk.dat", data, false, NO_METADATA},
        {"blk00000.dat", zeros, false, nullptr},
        // The blocks-directory key file is not block history.
        {"xor.dat", std::string{"\x01\x02\x03\x04\x05\x06\x07\x08", 8}, false, nullptr},
        {"blk00000.bin", data, false, nullptr},
        {"abc00000.dat", data, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.file} + (c.reindex ? " reindex" : ""));
        StartupNode node;
        node.SetOptions(c.reindex ? With(RECYCLE, {"-reindex"}) : RECYCLE);
        WriteBytes(node.DataDir() / "blocks" / c.file, c.bytes);
        const auto [status, message]{node.Load({}, c.reindex)};
        if (c.message == nullptr) {
            EXPECT_EQ(status, ChainstateLoadStatus::OK) << message.untranslated;
        } else {
            EXPECT_EQ(status, ChainstateLoadStatus::INCOMPATIBLE_DATA);
            EXPECT_EQ(message.untranslated, c.message);
        }
    }
}

TEST_F(ChainstateStartupTest, ChainstateWithoutRecordedMode)
{
    for (const bool reindex : {false, true}) {
        SCOPED_TRACE(reindex);
        StartupNode node;
        node.SetOptions(reindex ? With(RECYCLE, {"-reindex"}) : RECYCLE);
        {
            // The inner scope closes the store before Load opens the same directory.
            CDBWrapper store{DBParams{.path = node.DataDir() / "chainstate", .cache_size = 1 << 20}};
            // One record under any key makes the store non-empty. That separates this case from
            // the half-created chainstate below, which loads as if it were absent.
            store.Write(std::string{"unrelated"}, int32_t{7});
        }
        const auto [status, message]{node.Load({}, reindex)};
        EXPECT_EQ(status, ChainstateLoadStatus::INCOMPATIBLE_DATA);
        EXPECT_EQ(message.untranslated,
                  reindex ? UNDETERMINED
                          : "Unsupported chainstate format. Use -reindex to rebuild from "
                            "complete block history, or synchronize a fresh data directory.");
    }
}

TEST_F(ChainstateStartupTest, HalfCreatedChainstateCountsAsAbsent)
{
    // A first start killed before the coins database held anything: an
    // empty directory, or a store without a single record.
    for (const bool with_store : {false, true}) {
        SCOPED_TRACE(with_store);
        StartupNode node;
        node.SetOptions(RECYCLE);
        fs::create_directories(node.DataDir() / "chainstate");
        if (with_store) {
            // Opened and closed at once: the database files appear on disk but no record is
            // written.
            CDBWrapper store{DBParams{.path = node.DataDir() / "chainstate", .cache_size = 1 << 20}};
        }
        const auto [status, message]{node.Load()};
        EXPECT_EQ(status, ChainstateLoadStatus::OK) << message.untranslated;
    }
}

TEST_F(ChainstateStartupTest, CorruptionMarkerOnPrunedHistoryIsRefusedBeforeAnyManager)
{
    m_node.SetOptions(RECYCLE);
    {
        kernel::BlockTreeDB tree{
            DBParams{.path = m_node.DataDir() / "blocks" / "index", .cache_size = 1 << 20}};
        // Marks the block index as pruned. Recovery rebuilds from the stored blocks, so it cannot
        // work once some of them have been deleted.
        tree.WriteFlagValue("prunedblockfiles", true);
    }
    WriteBytes(m_node.DataDir() / "recycle-corrupt", "");
    LogCapture log;
    const auto [status, message]{m_node.Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::INCOMPATIBLE_DATA);
    EXPECT_EQ(message.untranslated,
              "Automatic recycle recovery needs all historical blocks, but this directory has "
              "pruned data. Synchronize a fresh data directory.");
    EXPECT_FALSE(m_node.context->chainman);
    // The detection is logged even though the load is then refused, so the log explains why
    // recovery was considered at all.
    EXPECT_TRUE(HasLineContaining(log.Lines(),
                                  "Recycle corruption detected: rebuilding block index and chainstate from "
                                  "blocks before resuming"));
}

TEST_F(ChainstateStartupTest, SessionMarkerThatCannotBeWritten)
{
    m_node.SetOptions(RECYCLE);
    // A directory in the marker's place cannot be opened as a file for writing, which makes the
    // write fail without changing permissions.
    fs::create_directories(m_node.DataDir() / node::RECYCLE_UNCLEAN_MARKER);
    const auto [status, message]{m_node.Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::INCOMPATIBLE_DATA);
    EXPECT_EQ(message.untranslated, "Cannot record recycle session");
}

TEST_F(ChainstateStartupTest, StartupRecycleCheckAfterAnUncleanRun)
{
    // Pairs the value returned by the injected check with the status and message that Load must
    // give for it. An interrupted check has an empty message, just like a successful one.
    struct Case
    {
        int32_t result;
        ChainstateLoadStatus status;
        const char* message;
    };
    const std::vector<Case> cases{
        {0, ChainstateLoadStatus::OK, ""},
        {1, ChainstateLoadStatus::FAILED_FATAL,
         "Startup recycle index check could not run. Restart to retry."},
        {2, ChainstateLoadStatus::INTERRUPTED, ""},
        {3, ChainstateLoadStatus::INCOMPATIBLE_DATA,
         "Recycle index check failed after an unclean shutdown. Restart to rebuild automatically from "
         "blocks, or "
         "synchronize a fresh data directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        StartupNode node;
        node.SetOptions(RECYCLE);
        // A marker planted before the load imitates a previous run that never reached its clean
        // end.
        WriteBytes(node.DataDir() / node::RECYCLE_UNCLEAN_MARKER, "");
        int calls{0};
        const auto [status, message]{node.Load([&] {
            ++calls;
            return c.result;
        })};
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message.untranslated, c.message);
        // The check runs after the managers are built, so chainman exists here even for the
        // failing results, unlike in the refusals tested above.
        ASSERT_TRUE(node.context->chainman);
        EXPECT_TRUE(node.context->chainman->m_options.recycle_unclean_start);
    }
    // After a clean run the check does not run.
    StartupNode clean;
    clean.SetOptions(RECYCLE);
    int calls{0};
    // The comma expression counts the call and returns 3. If the check did run, the load would end
    // as INCOMPATIBLE_DATA, as in the last case above, so the status and the counter both reveal
    // it.
    EXPECT_EQ(std::get<0>(clean.Load([&] { return ++calls, 3; })), ChainstateLoadStatus::OK);
    EXPECT_EQ(calls, 0);
}

TEST_F(ChainstateStartupTest, NetworkWithoutRecyclingIgnoresTheMarkers)
{
    m_node.SetOptions({"-regtest"});
    WriteBytes(m_node.DataDir() / "recycle-corrupt", "");
    // Block data without a chainstate is refused with NO_METADATA when recycling is on. Without
    // "-test=recycle" the same directory has to load.
    WriteBytes(m_node.DataDir() / "blocks" / "blk00000.dat", "\x01");
    int calls{0};
    const auto [status, message]{m_node.Load([&] { return ++calls, 3; })};
    EXPECT_EQ(status, ChainstateLoadStatus::OK) << message.untranslated;
    EXPECT_FALSE(fs::exists(m_node.DataDir() / node::RECYCLE_UNCLEAN_MARKER));
    EXPECT_FALSE(m_node.context->chainman->m_options.automatic_recycle_recovery);
    EXPECT_EQ(calls, 0);
}

TEST_F(ChainstateStartupTest, SecondCallStartsFromAClearedState)
{
    RecordMode("block");
    m_node.SetOptions(RECYCLE);
    // This load succeeds and leaves its managers in the context. There is no Reset before the next
    // one, so Load itself has to clear them.
    ASSERT_EQ(std::get<0>(m_node.Load()), ChainstateLoadStatus::OK);
    const CTxMemPool* first_pool{m_node.context->mempool.get()};
    ASSERT_NE(first_pool, nullptr);

    m_node.SetOptions(With(RECYCLE, {"-recyclemode=index"}));
    EXPECT_EQ(std::get<0>(m_node.Load()), ChainstateLoadStatus::INCOMPATIBLE_DATA);
    EXPECT_FALSE(m_node.context->chainman);
    EXPECT_FALSE(m_node.context->blockman);
    // A mempool is present even after the refusal, while chainman and blockman are gone. Code that
    // runs after a failed load cannot treat the three alike.
    ASSERT_TRUE(m_node.context->mempool);
    std::lock_guard lock{m_node.context->notifications->m_tip_block_mutex};
    // The first load had set this flag. It must read false again, or waiting code would take the
    // refused chainstate for a loaded one.
    EXPECT_FALSE(m_node.context->notifications->ReadChainstateLoaded());
}

TEST_F(ChainstateStartupTest, EveryLoadReplacesTheBlockCreationOptions)
{
    m_node.SetOptions({"-regtest", "-blockmintxfee=0.0002", "-printpriority", "-blockreservedweight=3000",
                       "-blockmaxweight=50000"});
    ASSERT_EQ(std::get<0>(m_node.Load()), ChainstateLoadStatus::OK);
    // A reference into the context, not a copy, so the checks after the second Load read the
    // values which that load stored.
    const BlockAssemblyOptions& options{m_node.context->mining_args};
    // The option is given in whole coins per 1000 virtual bytes: 0.0002 times 100,000,000 units is
    // 20000.
    EXPECT_EQ(options.block_min_fee_rate, CFeeRate(20000, 1000));
    EXPECT_EQ(options.print_modified_fee, true);
    EXPECT_EQ(options.block_reserved_weight, 3000u);
    EXPECT_EQ(options.block_max_weight, 50000u);

    // A second attempt without the options holds the completed defaults,
    // not what the first one stored.
    m_node.SetOptions({"-regtest"});
    ASSERT_EQ(std::get<0>(m_node.Load()), ChainstateLoadStatus::OK);
    EXPECT_EQ(options.block_min_fee_rate, CFeeRate(1, 1000));
    EXPECT_EQ(options.print_modified_fee, false);
    EXPECT_EQ(options.block_reserved_weight, 8000u);
    EXPECT_EQ(options.block_max_weight, 4000000u);
    EXPECT_TRUE(options.use_mempool);
    EXPECT_EQ(options.coinbase_output_max_additional_sigops, 400u);
}

} // namespace
