// How the PSBT commands read and write PSBTs (Base64 text in both
// directions) and the transactions they extract (hex).
#ifndef ZARNOCK_NODE_RPC_PSBT_ARGS_H
#define ZARNOCK_NODE_RPC_PSBT_ARGS_H

#include <common/script/psbt_transaction.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>

#include <string>

/** Decodes a PSBT argument; -22 "TX decode failed %s" with the decoder's
 *  message when it is not one, and the interruption point's -9 once a
 *  shutdown begins while a PSBT of many records is read. */
PartiallySignedTransaction DecodePSBTArgument(const std::string& text);

/** The PSBT's bytes as standard Base64 text. */
std::string EncodePSBTToBase64(const PartiallySignedTransaction& psbt);

/** The network serialisation of `tx`; the witness form only when
 *  allow_witness is set and some input has witness data. */
void SerializeMutableTransaction(const CMutableTransaction& tx, DataStream& stream, bool allow_witness);

/** Lower-case hex of the transaction in the witness-allowing form, as the
 *  commands that extract a finished PSBT return it. */
std::string SerializedTransactionHex(const CMutableTransaction& tx);

#endif // ZARNOCK_NODE_RPC_PSBT_ARGS_H
