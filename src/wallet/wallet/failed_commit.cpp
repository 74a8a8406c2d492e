#include <wallet/wallet/failed_commit.h>

namespace wallet {

FailedCommitState JudgeFailedCommit(bool open_before, bool open_after, bool aborted)
{
    // A transaction the engine ended itself at an earlier write was rolled
    // back, and the commit wrote nothing.
    if (!open_before) return FailedCommitState::Unchanged;
    // A commit that ended the transaction while failing (a failed write or
    // sync of its journal, its pages or its folder) may have reached the
    // file: that it failed tells nothing of what the next open finds.
    if (!open_after) return FailedCommitState::Unknown;
    // Refused while still open: the rollback decides.
    return aborted ? FailedCommitState::Unchanged : FailedCommitState::Unknown;
}

} // namespace wallet
