// The folders the node keeps whole (its chain state, blocks, block index,
// indexes, fee estimates, message captures and a snapshot's folders): it
// removes or replaces each of them whole, so no wallet may lie in one.
#ifndef ZARNOCK_WALLET_WALLET_NODE_OWN_FOLDERS_H
#define ZARNOCK_WALLET_WALLET_NODE_OWN_FOLDERS_H

#include <util/files/fs.h>
#include <util/strings/translation.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

/** The folders (absolute) the node keeps whole, as its chain tells them at
 *  the wallets' start; replaces any given before. */
void SetNodeOwnFolders(std::vector<fs::path> folders);

/** The refusal of the wallet `name` at `path` (absolute) when the path is
 *  one of those folders or lies below one, as spelled or where the links on
 *  its existing part lead; it names the folder. None otherwise. */
std::optional<bilingual_str> NodeOwnFolderWalletError(const std::string& name, const fs::path& path);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_NODE_OWN_FOLDERS_H
