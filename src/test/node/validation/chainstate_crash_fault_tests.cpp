// Disk faults under a running chainstate: the child runs with the io fault
// library preloaded, which makes the syncs or writes of one kind of file
// fail from some call on. The node must stop through its fatal-error path
// (the fatal message, status 1) and a clean restart without the faults
// must load, verify every block and hold the UTXO set of a crash-free run
// at a height no lower than what was flushed before.
#include <test/fixtures/chainstate_crash_runs.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace crash_runs;

struct FaultCase
{
    const char* name;
    //! The child's mode for the faulty run: run (plain connection) or
    //! mine (new blocks through best-chain activation).
    const char* mode;
    //! The ZARNOCK_IO_FAULT setting.
    const char* fault;
    //! What the standard error of the stopped child must hold.
    const char* fatal;
    //! The system's error text that the node passes on.
    const char* error_text;
};

void PrintTo(const FaultCase& fault, std::ostream* os) { *os << fault.name << " (" << fault.fault << ")"; }

class ChainstateFaultTest : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(ChainstateFaultTest, StopsWithTheFatalErrorAndRestartsCleanly)
{
    const FaultCase& fault{GetParam()};
    TempLogDir dir;
    const fs::path base{dir.Path()};
    const fs::path datadir{base / "node"};
    constexpr int KIND{0};
    const std::map<int, std::string> reference{Reference(base / "reference", KIND, 60)};

    ASSERT_EQ(RunChild({"run", fs::PathToUtf8(datadir), std::to_string(KIND), "20"}), 0);
    const Checked before{Check(datadir, KIND)};
    ASSERT_EQ(before.height, 20);
    EXPECT_EQ(before.hash, reference.at(20));

    const fs::path err{base / "child.err"};
    EXPECT_EQ(RunChild({fault.mode, fs::PathToUtf8(datadir), std::to_string(KIND), "20"},
                       ChildIo{.err = err, .fault = fault.fault}),
              1);
    const std::string text{ReadFileText(err)};
    EXPECT_NE(text.find(FatalText(fault.fatal)), std::string::npos) << text;
    // The system's error text is in the fatal message or in the log of
    // the failing call (the earlier runs logged no error).
    const std::string log{ReadFileText(fs::path{fs::PathToUtf8(datadir) + ".log"})};
    EXPECT_NE((text + log).find(fault.error_text), std::string::npos) << text;

    const Checked after{Check(datadir, KIND)};
    EXPECT_GE(after.height, 20);
    ASSERT_TRUE(reference.contains(after.height)) << after.height;
    EXPECT_EQ(after.hash, reference.at(after.height));

    // The restarted node goes on as before.
    ASSERT_EQ(RunChild({"run", fs::PathToUtf8(datadir), std::to_string(KIND), "5"}), 0);
    const Checked later{Check(datadir, KIND)};
    EXPECT_EQ(later.height, after.height + 5);
    ASSERT_TRUE(reference.contains(later.height));
    EXPECT_EQ(later.hash, reference.at(later.height));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChainstateFaultTest,
    ::testing::Values(FaultCase{"BlockFileSyncFails", "run", "fail-sync:blocks/blk:0:EIO",
                                "Failed to flush block file.", "Input/output error"},
                      FaultCase{"BlockFileSyncFailsLater", "run", "fail-sync:blocks/blk:2:EIO",
                                "Failed to flush block file.", "Input/output error"},
                      FaultCase{"BlockIndexSyncFails", "run", "fail-sync:blocks/index:0:EIO",
                                "System error while flushing: ", "Input/output error"},
                      FaultCase{"BlockIndexWriteFails", "run", "fail-write:blocks/index:0:ENOSPC",
                                "System error while flushing: ", "No space left on device"},
                      FaultCase{"CoinsWriteFailsLater", "run", "fail-write:chainstate:3:ENOSPC",
                                "System error while flushing: ", "No space left on device"},
                      FaultCase{"BlockFileSyncFailsWhileActivating", "mine", "fail-sync:blocks/blk:1:EIO",
                                "Failed to flush block file.", "Input/output error"},
                      FaultCase{"CoinsWriteFailsWhileActivating", "mine", "fail-write:chainstate:2:EIO",
                                "System error while flushing: ", "Input/output error"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string{info.param.name}; });

} // namespace
