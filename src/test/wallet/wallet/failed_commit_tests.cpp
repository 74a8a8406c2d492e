/*
 * Runs a table of failed commits through JudgeFailedCommit, which gets three flags and answers
 * whether the file surely kept its old content.
 */
#include <wallet/wallet/failed_commit.h>

#include <gtest/gtest.h>

using wallet::FailedCommitState;
using wallet::JudgeFailedCommit;

TEST(FailedCommit, OnlyARollbackTheEngineTellsForSureLeavesTheFileUnchanged)
{
    struct Case
    {
        const char* what;
        // False means the transaction had already ended before the commit, so both such rows
        // expect Unchanged, whatever the abort returned.
        bool open_before;
        // True before and false here means the commit itself ended the transaction: Unknown, even
        // with aborted true.
        bool open_after;
        // Tips the result only in the rows still open after the commit: true gives Unchanged,
        // false Unknown.
        bool aborted;
        FailedCommitState state;
    };
    const Case cases[] = {
        {"rolled back at an earlier write, the commit never ran", false, false, true,
         FailedCommitState::Unchanged},
        {"rolled back at an earlier write, the abort refused", false, false, false,
         FailedCommitState::Unchanged},
        {"ended by the commit's failed write or sync", true, false, true, FailedCommitState::Unknown},
        {"ended by the commit, the abort refused", true, false, false, FailedCommitState::Unknown},
        {"refused while open, then rolled back", true, true, true, FailedCommitState::Unchanged},
        {"refused while open, the rollback failed", true, true, false, FailedCommitState::Unknown},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JudgeFailedCommit(c.open_before, c.open_after, c.aborted), c.state);
    }
}
