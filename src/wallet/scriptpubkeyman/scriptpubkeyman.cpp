/*
 * Writes a manager's descriptor record to the wallet database and gives the base manager's answers
 * to address requests, which are errors until a subclass overrides them.
 */
#include <wallet/scriptpubkeyman/scriptpubkeyman.h>

#include <wallet/scriptpubkeyman/walletdescriptor.h>

namespace wallet {

bool WriteDescriptorRecord(WalletBatch& batch, const uint256& manager_id, const WalletDescriptor& descriptor)
{
    return batch.GetDatabaseBatch().Write(std::make_pair(DBKeys::WALLETDESCRIPTOR, manager_id), descriptor);
}

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType)
{
    return util::Error{BilingualFromText("Not supported")};
}

// The index is left unset, so callers must check the result before reading it.
util::Result<CTxDestination> ScriptPubKeyMan::ReserveDestination(OutputType, bool, int64_t&)
{
    return util::Error{BilingualFromText("Not supported")};
}

} // namespace wallet
