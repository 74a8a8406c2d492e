// The application id that marks an SQLite file as a wallet database of the
// network the program runs on: the node's own wallet code writes it, and the
// checks that tell a wallet's file from anyone else's (a backup's
// destination, an export's folder, a killed migration's leftovers) read it.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_WALLET_APPLICATION_ID_H
#define ZARNOCK_COMMON_CHAINPARAMS_WALLET_APPLICATION_ID_H

#include <cstdint>

/** The wallet's application id: the current network's message-start bytes
 *  read big-endian. */
uint32_t WalletApplicationId();

#endif // ZARNOCK_COMMON_CHAINPARAMS_WALLET_APPLICATION_ID_H
