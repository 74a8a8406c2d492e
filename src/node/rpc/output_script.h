// The output-script command family: address validation, multisig address
// creation, descriptor analysis and address derivation. The commands read no
// node state; their answers depend only on the arguments and the selected
// network's address prefixes.
#ifndef ZARNOCK_NODE_RPC_OUTPUT_SCRIPT_H
#define ZARNOCK_NODE_RPC_OUTPUT_SCRIPT_H

class CRPCTable;

/** Registers the four "util" commands validateaddress, createmultisig,
 *  deriveaddresses and getdescriptorinfo, in that order. Before the RPC
 *  server runs. */
void AppendOutputScriptRPCCommands(CRPCTable& table);

#endif // ZARNOCK_NODE_RPC_OUTPUT_SCRIPT_H
