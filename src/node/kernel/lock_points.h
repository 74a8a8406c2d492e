// The lock points of a transaction's relative lock times: the height and
// time a block must reach for them to hold, and the highest block that holds
// one of its inputs (the points stay valid only while that block is on the
// active chain).
#ifndef ZARNOCK_NODE_KERNEL_LOCK_POINTS_H
#define ZARNOCK_NODE_KERNEL_LOCK_POINTS_H

#include <cstdint>

class CBlockIndex;

struct LockPoints
{
    int32_t height{0};
    int64_t time{0};
    //! Null when no input's block needs to stay on the chain.
    CBlockIndex* maxInputBlock{nullptr};
};

#endif // ZARNOCK_NODE_KERNEL_LOCK_POINTS_H
