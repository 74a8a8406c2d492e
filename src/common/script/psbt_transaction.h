// A partially signed transaction (PartiallySignedTransaction): the global
// map with its input and output records, the byte format of versions 0 and
// 2 and the two decoding entry points, and the operations of the creator
// and updater roles. No unsigned transaction is stored: it is rebuilt from
// the records whenever it is needed.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_TRANSACTION_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_TRANSACTION_H

#include <common/keys/key_ext.h>
#include <common/script/keyorigin.h>
#include <common/script/psbt.h>
#include <common/script/psbt_output.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <util/base/result.h>
#include <util/random/hasher.h>
#include <util/strings/strencodings.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

/** Key types of the global map. */
static constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
static constexpr uint8_t PSBT_GLOBAL_XPUB = 0x01;
static constexpr uint8_t PSBT_GLOBAL_TX_VERSION = 0x02;
static constexpr uint8_t PSBT_GLOBAL_FALLBACK_LOCKTIME = 0x03;
static constexpr uint8_t PSBT_GLOBAL_INPUT_COUNT = 0x04;
static constexpr uint8_t PSBT_GLOBAL_OUTPUT_COUNT = 0x05;
static constexpr uint8_t PSBT_GLOBAL_TX_MODIFIABLE = 0x06;
static constexpr uint8_t PSBT_GLOBAL_VERSION = 0xFB;
static constexpr uint8_t PSBT_GLOBAL_PROPRIETARY = 0xFC;

/** "psbt" and 0xff. */
static constexpr uint8_t PSBT_MAGIC_BYTES[5] = {'p', 's', 'b', 't', 0xff};

/** The highest PSBT version this code reads and writes. */
static constexpr uint32_t PSBT_HIGHEST_VERSION = 2;

/** The most input maps, and the most output maps, one PSBT may hold. A
 *  version 2 input map can be 45 bytes while its record takes far more
 *  memory, so a large request would otherwise cost many times its size. */
static constexpr uint64_t MAX_PSBT_INPUTS_OUTPUTS = 100000;

/** Bits of the TX Modifiable flags. */
static constexpr uint8_t PSBT_TXMOD_INPUTS = 0x01;
static constexpr uint8_t PSBT_TXMOD_OUTPUTS = 0x02;
static constexpr uint8_t PSBT_TXMOD_SIGHASH_SINGLE = 0x04;

/** The roles of a PSBT's life, in the order it passes through them. */
enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

std::string PSBTRoleToString(PSBTRole role);

class PSBTInputIndex;

struct PartiallySignedTransaction
{
    std::optional<uint32_t> m_version;
    /** Extended keys under their origin, ordered by public key and chain
     *  code. */
    std::map<KeyOrigin, std::set<ExtPubKey>> m_xpubs;
    std::optional<uint8_t> m_tx_modifiable;
    std::vector<PSBTInput> inputs;
    std::vector<PSBTOutput> outputs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> m_unknown;
    std::set<PSBTProprietary> m_proprietary;
    uint32_t m_tx_version{0};
    std::optional<uint32_t> m_fallback_locktime;

    PartiallySignedTransaction() = default;
    /** A PSBT of version 0 or 2 (assertion) for the transaction; input
     *  scripts and witnesses are not taken over. */
    PartiallySignedTransaction(const CMutableTransaction& tx, uint32_t version);

    /** m_version, or 0 when absent. */
    uint32_t GetVersion() const { return m_version.value_or(0); }

    /** Reads one PSBT from the magic up to the last output map; bytes after
     *  it stay in the stream. Throws std::ios_base::failure. */
    void Unserialize(SpanReader& s);
    /** Appends the PSBT's bytes in the writer's fixed order to a
     *  DataStream, a SizeCounter or a Base64Writer. */
    template<typename Stream>
    void Serialize(Stream& s) const;

    /** The lock time of the transaction being built; none when the inputs'
     *  lock-time requirements cannot be met together. */
    std::optional<uint32_t> ComputeTimeLock() const;
    /** The transaction the records describe, with empty scripts and
     *  witnesses; none when there is no lock time. */
    std::optional<CMutableTransaction> BuildUnsignedTx() const;
    /** The txid of the rebuilt transaction, with every sequence set to 0 for
     *  version 2. */
    std::optional<Txid> GetUniqueId() const;

    /** Appends the input under the version rules; false (nothing changed)
     *  when refused. `joined`, when given, must be an index of this PSBT's
     *  inputs: it replaces the scan of the inputs for a repeated outpoint
     *  and gains the new input on success, so that a long run of appends
     *  stays linear. */
    bool AppendInput(const PSBTInput& input, PSBTInputIndex* joined = nullptr);
    /** The same, taking the record over; on refusal it is left as it was. */
    bool AppendInput(PSBTInput&& input, PSBTInputIndex* joined = nullptr);
    /** Appends the output under the version rules; false when refused. */
    bool AppendOutput(const PSBTOutput& output);
    /** The same, taking the record over; on refusal it is left as it was. */
    bool AppendOutput(PSBTOutput&& output);

    /** Merges what another copy of this PSBT gathered; false (nothing
     *  changed) when it has another identity or version. */
    bool Merge(const PartiallySignedTransaction& other);
    /** Adds the other's extended public keys that this PSBT holds under no
     *  origin yet. */
    void MergeGlobalData(const PartiallySignedTransaction& other);

private:
    /** The version rules of AppendInput, once the outpoint is known new;
     *  the record is moved in only when accepted. */
    bool AppendInputByVersion(PSBTInput&& input);
    bool AcceptsOutput(const PSBTOutput& output) const;
};

/**
 * The outpoints of one PSBT's inputs, for appending many inputs in linear
 * time: an open-addressed table of input positions under a salted hash (the
 * outpoints come from callers, who must not be able to force collisions).
 * Each slot keeps part of the hash beside the position, so that a probe
 * reads the input record only when that part matches.
 */
class PSBTInputIndex
{
public:
    /** Indexes the inputs `psbt` holds, with room for `more` to come. The
     *  PSBT must outlive the index and gain inputs only through it. */
    PSBTInputIndex(const PartiallySignedTransaction& psbt, size_t more);

    /** An input of the PSBT spends the outpoint. */
    bool Contains(const COutPoint& outpoint) const;
    /** Notes the PSBT's last input, just appended. */
    void AddLast();

private:
    static constexpr uint64_t EMPTY{0};

    size_t Hash(const COutPoint& outpoint) const { return m_hasher(outpoint); }
    void Place(size_t hash, size_t position);
    void Grow();

    const std::vector<PSBTInput>& m_inputs;
    SaltedCoinsCacheHasher m_hasher;
    //! Zero when empty, else the high half of the hash and position + 1.
    std::vector<uint64_t> m_slots;
    size_t m_count{0};
};

/** The input holds a final scriptSig or a final witness with items. */
bool PSBTInputHasFinalData(const PSBTInput& input);
/** The input holds a signature of any kind or final data. */
bool PSBTInputHasSignatures(const PSBTInput& input);
/** Clears the non-witness UTXOs when every input spends a witness output of
 *  version 1 or higher and none asks for ANYONECANPAY. */
void DropRedundantNonWitnessUtxos(PartiallySignedTransaction& psbt);

/** Decodes a whole PSBT; bytes after it are an error ("extra data after
 *  PSBT"), as is every reader failure, with its message. */
util::Result<PartiallySignedTransaction> DecodePSBTFromBytes(std::span<const std::byte> bytes);
/** Standard Base64 text of a PSBT ("invalid base64" when it is not). */
util::Result<PartiallySignedTransaction> DecodePSBTFromBase64(const std::string& text);

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_TRANSACTION_H
