/*
 * Packs the message-start bytes into one integer, first byte highest; a network must be selected
 * before the call.
 */
#include <common/chainparams/wallet_application_id.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>

uint32_t WalletApplicationId()
{
    const MessageStartChars& start{GetChainParams().MessageStart()};
    return uint32_t{start[0]} << 24 | uint32_t{start[1]} << 16 | uint32_t{start[2]} << 8 | uint32_t{start[3]};
}
