// The context of a script check: in which signature version a script runs
// or a signature is checked, and the per-input record that carries the
// taproot and tapscript facts from input verification through evaluation to
// the signature checkers and the signature hashes.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_EXECUTION_CONTEXT_H
#define ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_EXECUTION_CONTEXT_H

#include <consensus/arith/uint256.h>

#include <cstdint>
#include <optional>

/** Where a script is evaluated or a signature checked. */
enum class SigVersion {
    BASE = 0,       //!< scriptSig, scriptPubKey and redeem scripts outside witness programs
    WITNESS_V0 = 1, //!< witness version 0 scripts and signatures
    TAPROOT = 2,    //!< taproot key path: only a signature is checked, no script runs
    TAPSCRIPT = 3,  //!< taproot script path, leaf version 0xc0
};

/** Facts of one input's verification, owned by the caller and never shared
 *  between inputs or threads. Every field has an initialisation flag; the
 *  signature-hash code asserts the flag of each field it reads. A fresh
 *  record has every flag false and every value zero. */
struct ScriptExecData
{
    //! The leaf hash of a tapscript spend.
    bool m_tapleaf_hash_init{false};
    uint256 m_tapleaf_hash;

    //! Operation index of the last executed OP_CODESEPARATOR, 0xFFFFFFFF for none.
    bool m_codeseparator_pos_init{false};
    uint32_t m_codeseparator_pos{0};

    //! Whether a taproot spend carries an annex, and the digest of it.
    bool m_annex_init{false};
    bool m_has_annex{false};
    uint256 m_annex_digest;

    //! What is left of the tapscript signature budget.
    bool m_validation_weight_left_init{false};
    int64_t m_validation_weight_left{0};

    //! Cache of the single-output hash of taproot "SINGLE" signature hashes,
    //! filled by the first such hash of the input and reused by later ones.
    std::optional<uint256> m_single_output_hash;
};

#endif // ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_EXECUTION_CONTEXT_H
