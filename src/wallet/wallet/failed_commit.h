// What a wallet file holds after a group of writes whose commit failed.
#ifndef ZARNOCK_WALLET_WALLET_FAILED_COMMIT_H
#define ZARNOCK_WALLET_WALLET_FAILED_COMMIT_H

namespace wallet {

enum class FailedCommitState {
    //! The engine rolled the writes back for sure: the file is as it was.
    Unchanged,
    //! The engine may have written the pages, and the next open may keep
    //! them: nobody knows what the file holds.
    Unknown,
};

/** The state of the file after a failed commit. `open_before`: the
 *  transaction was still open when the commit was asked for (else the
 *  engine had rolled it back at an earlier write, and the commit never
 *  ran). `open_after`: it was still open after the commit failed (the
 *  engine refused the commit before writing anything). `aborted`: the
 *  abort that followed succeeded. */
FailedCommitState JudgeFailedCommit(bool open_before, bool open_after, bool aborted);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_FAILED_COMMIT_H
