#include <zmq/zmqabstractnotifier.h>

#include <util/base/check.h>

CZMQAbstractNotifier::~CZMQAbstractNotifier() { Assert(!psocket); }

bool CZMQAbstractNotifier::NotifyBlock(const CBlockIndex* /*pindex*/) { return true; }

bool CZMQAbstractNotifier::NotifyBlockConnect(const CBlockIndex* /*pindex*/) { return true; }

bool CZMQAbstractNotifier::NotifyBlockDisconnect(const CBlockIndex* /*pindex*/) { return true; }

bool CZMQAbstractNotifier::NotifyTransactionAcceptance(const CTransaction& /*transaction*/,
                                                       uint64_t /*mempool_sequence*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyTransactionRemoval(const CTransaction& /*transaction*/,
                                                    uint64_t /*mempool_sequence*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyTransaction(const CTransaction& /*transaction*/) { return true; }
