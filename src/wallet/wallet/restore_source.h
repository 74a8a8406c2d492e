// What a restore reads as its backup: a file that no node has in use. A
// wallet file that a running node holds, or one in a running node's wallets
// folder, is that node's wallet and not a copy of it: a restore of it would
// give two nodes the same keys, each giving out the same addresses.
#ifndef ZARNOCK_WALLET_WALLET_RESTORE_SOURCE_H
#define ZARNOCK_WALLET_WALLET_RESTORE_SOURCE_H

#include <node/interfaces/chain.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

/** Why the file open as `fd` (opened as a restore's backup) is no backup:
 *  a record lock of another description covers it (the lock a wallet's
 *  database engine holds on a wallet in use), or it lies in the wallets
 *  folder a running node marks as its own (told from the folder the
 *  descriptor lies in now, never by the path the user gave). This node's
 *  own folders (`node_files`, its data and kept folders) are left to the
 *  lock's judgement. None when it is a file no one has in use. */
std::optional<std::string> BackupInUseReason(int fd, const std::vector<interfaces::NodeFile>& node_files);

/** The refusal of a restore from `backup_file` for the reason `why`
 *  (BackupInUseReason), with the way out. */
std::string BackupInUseText(const std::string& backup_file, const std::string& why);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_RESTORE_SOURCE_H
