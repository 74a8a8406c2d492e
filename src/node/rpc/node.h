// The node-control command family: the commands that read and steer the node
// process itself (locked memory, logging categories, index status) and the
// test commands (mock time, the scheduler, echoes).
#ifndef ZARNOCK_NODE_RPC_NODE_H
#define ZARNOCK_NODE_RPC_NODE_H

class CRPCTable;

/** Registers the eight node-control commands (two "control", one "util",
 *  five "hidden") in array order. Before the RPC server runs. */
void AppendNodeControlRPCCommands(CRPCTable& table);

#endif // ZARNOCK_NODE_RPC_NODE_H
