// The result of reading a wallet's records into it.
#ifndef ZARNOCK_WALLET_WALLETDB_DBERRORS_H
#define ZARNOCK_WALLET_WALLETDB_DBERRORS_H

namespace wallet {

enum class DBErrors {
    Ok = 0,
    RescanRequired = 1,
    SignerSupportMissing = 3,
    PartialData = 4,
    NewerVersion = 5,
    UnrecognisedDescriptor = 6,
    ReadFailed = 7,
    StrayLegacyRecord = 8,
    LegacyFormat = 9,
    Corrupted = 10,
    //! The descriptors ask the load to derive more positions than any wallet
    //! writes (see CheckLoadPositions).
    DescriptorRangeTooLarge = 11,
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLETDB_DBERRORS_H
