// PLACEHOLDER: transaction announcement and relay; replaced before merge.
#include <node/p2p/peerman_impl.h>

void PeerManagerImpl::InitiateTxBroadcastToAll(const Wtxid&) {}
void PeerManagerImpl::ProcessInvBacklog(NodeClock::time_point, bool) {}
void PeerManagerImpl::SendTxInventory(CNode& node, Peer&, std::vector<CInv>& invs, std::chrono::microseconds)
{
    if (!invs.empty()) MakeAndPushMessage(node, "inv", invs);
}
void PeerManagerImpl::MaybeSendFeefilter(CNode&, Peer&, std::chrono::microseconds) {}
void PeerManagerImpl::ProcessMempoolRequest(CNode&, Peer&) {}
void PeerManagerImpl::ProcessFilterLoad(CNode&, Peer&, DataStream&) {}
void PeerManagerImpl::ProcessFilterAdd(CNode&, Peer&, DataStream&) {}
void PeerManagerImpl::ProcessFilterClear(CNode&, Peer&) {}
void PeerManagerImpl::ProcessFeeFilter(CNode&, Peer&, DataStream&) {}
bool PeerManagerImpl::MaybeDisconnectForTxRelayCapacity(CNode&, const std::string&, std::optional<NodeId>)
{
    return false;
}
void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler&) {}
