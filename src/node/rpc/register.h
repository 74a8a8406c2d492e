#ifndef ZARNOCK_NODE_RPC_REGISTER_H
#define ZARNOCK_NODE_RPC_REGISTER_H

class CRPCTable;

//! Appends every command family of the node to the table, in the order of the
//! command tables. The server's own commands are in the table from the start;
//! layers above the node add theirs through the init object.
void AppendNodeRPCCommands(CRPCTable& table);

#endif // ZARNOCK_NODE_RPC_REGISTER_H
