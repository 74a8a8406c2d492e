// The markers a recycling node keeps in its data directory (the session
// marker, the corruption marker and the pending rebuild) after the data
// directory this process locked was renamed and another node's folder, with
// markers of its own, was put at the old name.
#include <node/init/chainstate_startup.h>
#include <node/init/reindex_marker.h>
#include <node/init/shutdown.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle_check.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/startup_node.h>
#include <util/files/fs_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char LOCK_NAME[]{".lock"};

const char* const MARKERS[]{node::RECYCLE_UNCLEAN_MARKER, node::RECYCLE_CORRUPT_MARKER_FILE,
                            node::REINDEX_PENDING_MARKER};

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary} << text;
}

/** The markers a folder holds, with their content. */
std::map<std::string, std::string> MarkersIn(const fs::path& folder)
{
    std::map<std::string, std::string> found;
    for (const char* name : MARKERS) {
        if (fs::exists(folder / name)) found[name] = ReadFileText(folder / name);
    }
    return found;
}

TEST(HeldMarkersTest, MarkersStayInTheLockedDataDirectoryWhateverIsPutAtItsName)
{
    struct Case
    {
        const char* name;
        //! A clean run before the locking, whose folder the other node's is a
        //! copy of.
        bool run_before;
        //! Loads the chain before the move.
        bool load_before_move;
        //! The own markers made before the move.
        std::vector<std::string> own_before;
        //! The step after the move; its result, when it has one, is checked.
        std::function<bool(StartupNode&)> step;
        bool expected_result;
        //! The own markers afterwards.
        std::vector<std::string> own_after;
    };
    const auto shutdown_clean{[](StartupNode& node) {
        node.context->chainstate_ready = true;
        node::Shutdown(*node.context);
        return true;
    }};
    const Case cases[] = {
        {"the session is recorded at a load",
         true,
         false,
         {},
         [](StartupNode& node) {
             const auto [status, message]{node.Load()};
             EXPECT_EQ(status, node::ChainstateLoadStatus::OK) << message.untranslated;
             return node.context->chainman && node.context->chainman->m_options.recycle_unclean_start;
         },
         false,
         {node::RECYCLE_UNCLEAN_MARKER}},
        {"a clean stop removes the session marker", false, true, {}, shutdown_clean, true, {}},
        {"a failed index check marks the folder",
         false,
         true,
         {},
         [](StartupNode& node) {
             node.context->chainman->HandleRecycleIndexFailure();
             return true;
         },
         true,
         {node::RECYCLE_UNCLEAN_MARKER, node::RECYCLE_CORRUPT_MARKER_FILE}},
        {"a rebuild is marked pending",
         false,
         false,
         {},
         [](StartupNode&) { return node::MarkReindexPending(gArgs, std::nullopt); },
         true,
         {node::REINDEX_PENDING_MARKER}},
        {"a pending rebuild is looked for",
         false,
         false,
         {},
         [](StartupNode&) { return node::ReindexPending(gArgs); },
         false,
         {}},
        {"a pending rebuild is cleared",
         false,
         false,
         {node::REINDEX_PENDING_MARKER},
         [](StartupNode&) {
             node::ClearReindexPending(gArgs);
             return true;
         },
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupNode node;
        node.SetOptions({"-regtest", "-test=recycle"});
        const fs::path datadir{node.DataDir()};
        const fs::path moved{fs::path{node.m_dir.Path()} / "moved"};
        const fs::path other{fs::path{node.m_dir.Path()} / "other"};
        if (c.run_before) {
            ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
            shutdown_clean(node);
            node.Reset();
        }
        ASSERT_EQ(util::LockDirectory(datadir, LOCK_NAME, /*probe_only=*/false, /*lock_folder=*/true),
                  util::LockResult::Success);
        if (c.load_before_move) {
            ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::OK);
        }
        for (const std::string& name : c.own_before)
            WriteText(datadir / name, "");

        // Another node's folder, with every marker, goes to the old name:
        // after a run before, a stopped node's copy of this chain, whose
        // recorded mode the start finds as its own.
        if (c.run_before) {
            std::filesystem::copy(datadir, other, std::filesystem::copy_options::recursive);
        }
        fs::create_directories(other);
        for (const char* name : MARKERS)
            WriteText(other / name, std::string{"the other node's "} + name);
        const auto other_markers{MarkersIn(other)};
        fs::rename(datadir, moved);
        fs::rename(other, datadir);

        EXPECT_EQ(c.step(node), c.expected_result);

        std::vector<std::string> own_after;
        for (const auto& [name, text] : MarkersIn(moved))
            own_after.push_back(name);
        std::vector<std::string> expected{c.own_after};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(own_after, expected);
        EXPECT_EQ(MarkersIn(datadir), other_markers);

        if (node.context->chainman) node::Shutdown(*node.context);
        util::ReleaseDirectoryLock(datadir, LOCK_NAME);
    }
}

} // namespace
