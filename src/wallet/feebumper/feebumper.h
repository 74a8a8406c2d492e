// Replacing an unconfirmed wallet transaction by one that spends the same
// inputs and pays a higher fee: whether it may be bumped, building the
// replacement with the ordinary transaction builder, signing it and
// committing it with the old transaction marked replaced.
#ifndef ZARNOCK_WALLET_FEEBUMPER_FEEBUMPER_H
#define ZARNOCK_WALLET_FEEBUMPER_FEEBUMPER_H

#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <util/strings/translation.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

/** The outcome of a bump operation; messages go to the caller's list. */
enum class Result : uint32_t {
    Ok = 0,
    InvalidAddressOrKey = 1,
    InvalidRequest = 2,
    InvalidParameter = 3,
    WalletError = 4,
    MiscError = 5,
};

/** The ECDSA signatures met while an input's scripts run, scaled to weight. */
struct SignatureWeights
{
    //! +4 per base-script signature, +1 per witness version 0 signature.
    int32_t m_sig_count{0};
    int64_t m_sig_weight{0};

    //! The weight that makes every counted signature 72 bytes long.
    int64_t MaxWeightGap() const { return 72 * int64_t{m_sig_count} - m_sig_weight; }
};

/** Counts the ECDSA signatures the wrapped checker accepts. */
class SignatureWeightChecker : public DeferringSignatureChecker
{
public:
    SignatureWeightChecker(SignatureWeights& weights, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, m_weights{weights}
    {}

    bool CheckEcdsaSignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;

private:
    SignatureWeights& m_weights;
};

//! Whether the wallet's transaction `txid` may be bumped. Takes the wallet lock.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid);

/** Builds the unsigned replacement of `txid` into `mtx`. `outputs`, when
 *  not empty, replaces the old outputs; `original_change_index` names the
 *  old output to treat as change. Takes the wallet lock. */
Result CreateFeeBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                CMutableTransaction& mtx, bool require_mine,
                                const std::vector<CTxOut>& outputs,
                                std::optional<uint32_t> original_change_index = std::nullopt);

//! Signs in place; whether the transaction is complete. Takes the wallet lock.
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx);

/** Commits the replacement of `txid` and marks the old transaction replaced.
 *  Takes the wallet lock. */
Result CommitBumpTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                             std::vector<bilingual_str>& errors, Txid& bumped_txid);

//! The preconditions of a bump; the caller holds the wallet lock.
Result CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                              std::vector<bilingual_str>& errors) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The fee rate of `fee` over `weight` as the mempool weighs it: per weight
 *  unit, scaled to virtual bytes, without rounding the size up to whole
 *  virtual bytes. A transaction's rate over its virtual size can be lower by
 *  up to three weight units' worth, which at a high rate is more than a
 *  bump's increment. */
CFeeRate WeightedFeeRate(CAmount fee, int64_t weight);

/** The least fee the mempool's replacement rules take for a replacement of
 *  `new_weight` of one transaction paying `old_fee` over `old_weight` that
 *  nothing in the mempool spends: the old fee plus the incremental relay
 *  fee of the replacement's virtual size, and no lower fee rate per weight
 *  than the old one (nor, for a replacement no smaller, no more fee), which
 *  would leave the mempool's feerate diagram no better. */
CAmount MinReplacementFee(CAmount old_fee, int64_t old_weight, int64_t new_weight,
                          const CFeeRate& incremental);

/** The checks of a caller's fee rate for a replacement of `max_tx_size` of
 *  a transaction paying `old_fee` over `old_weight`. */
Result CheckBumpFeeRate(const CWallet& wallet, const CMutableTransaction& mtx, const CFeeRate& new_feerate,
                        int64_t max_tx_size, CAmount old_fee, int64_t old_weight,
                        std::vector<bilingual_str>& errors);

//! The fee rate of a bump when the caller gives none.
CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                             const CCoinControl& coin_control);

} // namespace feebumper
} // namespace wallet

#endif // ZARNOCK_WALLET_FEEBUMPER_FEEBUMPER_H
