// PLACEHOLDER: private broadcast in the peer manager; replaced before merge.
#include <node/p2p/peerman_impl.h>

std::vector<PrivateBroadcastQueue::PrivateBroadcastInfo> PeerManagerImpl::GetPrivateBroadcastQueue() const
{
    return {};
}
std::vector<CTransactionRef> PeerManagerImpl::AbortPrivateBroadcast(const uint256&) { return {}; }
node::TransactionError PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef&)
{
    return node::TransactionError::NoError;
}
void PeerManagerImpl::PushPrivateBroadcastTx(CNode&) {}
void PeerManagerImpl::ProcessPrivateBroadcastGetData(CNode&, Peer&, const std::vector<CInv>&) {}
void PeerManagerImpl::ReattemptPrivateBroadcast(CScheduler&) {}
