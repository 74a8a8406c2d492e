// The outcome of a check: valid, invalid (a rule is broken) or error (the
// node itself failed), with a result code that classifies a violation, a
// short reject reason and a free-text debug message.
#ifndef ZARNOCK_CONSENSUS_RULES_VALIDATION_H
#define ZARNOCK_CONSENSUS_RULES_VALIDATION_H

#include <cstdint>
#include <string>

/** The class of a transaction rule violation. */
enum class TxValidationResult : int32_t {
    TX_RESULT_NONE = 0,        //!< nothing decided yet
    TX_CONSENSUS = 1,          //!< a consensus rule is broken
    TX_NONSTANDARD_INPUTS = 2, //!< an input fails the standardness rules for inputs
    TX_NONSTANDARD = 3,        //!< another local policy rule fails
    TX_INPUTS_MISSING = 4,     //!< an input is missing or spent
    TX_NOT_FINAL = 5,          //!< not final yet, or spends a coinbase too early
    TX_BAD_WITNESS = 6,        //!< the witness is invalid or non-standard
    TX_NO_WITNESS = 7,         //!< scripts fail and no witness is carried
    TX_DUPLICATE = 8,          //!< already known
    TX_MEMPOOL_RULE = 9,       //!< a mempool limit or replacement rule is broken
    TX_MEMPOOL_ABSENT = 10,    //!< the node has no mempool
    TX_FEE_RETRYABLE = 11,     //!< a fee rule that another package could satisfy
};

/** The class of a block or header rule violation. */
enum class BlockValidationResult : int32_t {
    BLOCK_RESULT_NONE = 0,    //!< nothing decided yet, or an inconclusive outcome
    BLOCK_CONSENSUS = 1,      //!< a consensus rule not covered below is broken
    BLOCK_KNOWN_INVALID = 2,  //!< already known to be invalid
    BLOCK_BAD_HEADER = 3,     //!< proof of work, difficulty, time or version of the header
    BLOCK_DATA_MISMATCH = 4,  //!< the data does not match what the header commits to
    BLOCK_PREV_UNKNOWN = 5,   //!< the previous block is unknown
    BLOCK_PREV_FAILED = 6,    //!< the previous block is known to be invalid
    BLOCK_TOO_NEW = 7,        //!< the block time lies too far in the future
    BLOCK_LOW_WORK_CHAIN = 8, //!< the chain has not been shown to carry enough work
};

/** A plain copyable outcome record over the result enumeration R. */
template<typename R>
class ValidationState
{
    enum class Mode : int32_t { M_VALID = 0, M_INVALID = 1, M_ERROR = 2 };

    Mode m_mode{Mode::M_VALID};
    R m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    /** Records a broken rule: stores the three values; the mode becomes
     *  invalid unless it is already error. Returns false, so a check can fail
     *  and return in one statement. */
    bool Invalid(R result, const std::string& reject_reason = "", const std::string& debug_message = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != Mode::M_ERROR) m_mode = Mode::M_INVALID;
        return false;
    }

    /** Records a failure of the node itself: the reason is stored only while
     *  the state is still valid; the mode becomes error. Returns false. */
    bool Error(const std::string& reject_reason)
    {
        if (m_mode == Mode::M_VALID) m_reject_reason = reject_reason;
        m_mode = Mode::M_ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == Mode::M_VALID; }
    bool IsInvalid() const { return m_mode == Mode::M_INVALID; }
    bool IsError() const { return m_mode == Mode::M_ERROR; }
    R GetResult() const { return m_result; }
    std::string GetRejectReason() const { return m_reject_reason; }
    std::string GetDebugMessage() const { return m_debug_message; }

    /** "Valid" for a valid state; otherwise the reject reason, followed by
     *  ", " and the debug message when there is one. */
    std::string Describe() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};

class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

#endif // ZARNOCK_CONSENSUS_RULES_VALIDATION_H
