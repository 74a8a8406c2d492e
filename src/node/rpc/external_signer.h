// The external-signer command family: the listing of the signing devices that
// the -signer program reports.
#ifndef ZARNOCK_NODE_RPC_EXTERNAL_SIGNER_H
#define ZARNOCK_NODE_RPC_EXTERNAL_SIGNER_H

class CRPCTable;

/** Registers "enumeratesigners" (category "signer"). Before the RPC server
 *  runs. */
void AppendSignerRPCCommands(CRPCTable& table);

#endif // ZARNOCK_NODE_RPC_EXTERNAL_SIGNER_H
