// A killed migration leaves its record until the next load of its wallet
// completes it (after its commit: loading its extra wallets) or takes it
// back (before it: the legacy wallet, whose next migration reads the same
// blocks). Meanwhile no process holds the blocks its wallets will read: this
// node keeps them from pruning, and refuses a snapshot under them, as it
// does for a running migration, until the record goes.
#ifndef ZARNOCK_WALLET_WALLET_MIGRATION_HOLD_H
#define ZARNOCK_WALLET_WALLET_MIGRATION_HOLD_H

#include <util/files/fs.h>

#include <string>

namespace wallet {

struct WalletContext;

/** Keeps the blocks the wallets of the waiting migration of `name`
 *  (whose record lies beside `legacy`) will read from pruning, under the
 *  name a running migration holds them ("migration of wallet <name>"),
 *  and counts the migration for a snapshot's refusal, until
 *  RecheckWaitingMigrations finds the record gone. The height is the
 *  migrated wallet's last synchronised block, read from its database (from
 *  the legacy file before the commit; the genesis block when it cannot be
 *  read: nothing is pruned then). `before_commit` tells a migration
 *  stopped before its commit (its take-back gives the legacy wallet back)
 *  from one that committed and waits for its completion. */
void HoldForWaitingMigration(WalletContext& context, const std::string& name, const fs::path& legacy,
                             bool before_commit);

/** Ends the hold of the migration of `name`, whatever its record says. */
void ReleaseWaitingMigration(WalletContext& context, const std::string& name);

/** Ends every hold whose record is gone or no longer waits for a
 *  completion (removed by another node, say, or taken back). */
void RecheckWaitingMigrations(WalletContext& context);

/** Holds for every wallet of this node's wallets folder whose migration
 *  was killed and waits for its completion or its take-back: run at start,
 *  before the first prune. */
void HoldWaitingMigrationsInWalletsFolder(WalletContext& context);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_HOLD_H
