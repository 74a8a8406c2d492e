// PLACEHOLDER: transaction receipt; replaced before merge.
#include <node/p2p/peerman_impl.h>

void PeerManagerImpl::ProcessInv(CNode&, Peer&, DataStream&, const std::atomic<bool>&) {}
void PeerManagerImpl::ProcessTx(CNode&, Peer&, DataStream&) {}
void PeerManagerImpl::ProcessNotFound(CNode&, Peer&, DataStream&) {}
bool PeerManagerImpl::ProcessOrphanTx(Peer&) { return false; }
void PeerManagerImpl::RequestTransactions(CNode&, Peer&, std::vector<CInv>&, std::chrono::microseconds) {}
