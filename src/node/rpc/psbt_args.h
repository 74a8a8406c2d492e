// How the PSBT commands read and write PSBTs: Base64 text in both directions.
#ifndef ZARNOCK_NODE_RPC_PSBT_ARGS_H
#define ZARNOCK_NODE_RPC_PSBT_ARGS_H

#include <common/script/psbt_transaction.h>

#include <string>

/** Decodes a PSBT argument; -22 "TX decode failed %s" with the decoder's
 *  message when it is not one. */
PartiallySignedTransaction DecodePSBTArgument(const std::string& text);

/** The PSBT's bytes as standard Base64 text. */
std::string EncodePSBTToBase64(const PartiallySignedTransaction& psbt);

#endif // ZARNOCK_NODE_RPC_PSBT_ARGS_H
