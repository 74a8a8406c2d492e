// Helpers of the interpreter tests: scripts and stacks from hex text, and a
// scripted signature checker that answers from tables and records the
// questions it was asked.
#ifndef ZARNOCK_TEST_UTIL_SCRIPT_TEST_HELPERS_H
#define ZARNOCK_TEST_UTIL_SCRIPT_TEST_HELPERS_H

#include <crypto/hex_base.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace script_test {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

inline Bytes B(std::string_view hex) { return HexToBytes(hex); }
inline CScript S(std::string_view hex) { return CScript(HexToBytes(hex)); }
inline std::string Hex(std::span<const unsigned char> bytes) { return BytesToHex(bytes); }
inline std::string Hex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

inline Stack StackOf(const std::vector<std::string>& hex_items)
{
    Stack stack;
    for (const auto& item : hex_items)
        stack.push_back(B(item));
    return stack;
}

inline std::vector<std::string> HexItems(const Stack& stack)
{
    std::vector<std::string> items;
    for (const auto& item : stack)
        items.push_back(Hex(item));
    return items;
}

/** The hex of a push of data, as CScript::operator<< writes it. */
inline std::string PushHex(const Bytes& data)
{
    CScript s;
    s << std::span<const unsigned char>{data};
    return Hex(s);
}

/** A checker whose answers are set by the test: an ECDSA check passes for
 *  the listed (signature, key) pairs, a Schnorr check for the listed
 *  signatures, the lock-time checks as configured. Every question is
 *  recorded. */
class ScriptedChecker : public BaseSignatureChecker
{
public:
    std::set<std::pair<Bytes, Bytes>> m_good_ecdsa;
    std::set<Bytes> m_good_schnorr;
    bool m_lock_time_ok{false};
    bool m_sequence_ok{false};

    mutable int m_ecdsa_calls{0};
    mutable int m_schnorr_calls{0};
    mutable std::vector<CScript> m_script_codes;
    mutable std::vector<int64_t> m_lock_times;
    mutable std::vector<int64_t> m_sequences;

    bool CheckEcdsaSignature(const Bytes& sig, const Bytes& pubkey, const CScript& script_code,
                             SigVersion) const override
    {
        ++m_ecdsa_calls;
        m_script_codes.push_back(script_code);
        return m_good_ecdsa.count({sig, pubkey}) > 0;
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                               ScriptExecData&, ScriptError_t* error) const override
    {
        ++m_schnorr_calls;
        if (m_good_schnorr.count(Bytes(sig.begin(), sig.end())) > 0) return true;
        if (error != nullptr) *error = SERR_SCHNORR_INVALID;
        return false;
    }
    bool CheckLockTime(const ScriptNum& lock_time) const override
    {
        m_lock_times.push_back(lock_time.GetInt64());
        return m_lock_time_ok;
    }
    bool CheckSequence(const ScriptNum& sequence) const override
    {
        m_sequences.push_back(sequence.GetInt64());
        return m_sequence_ok;
    }
};

} // namespace script_test

#endif // ZARNOCK_TEST_UTIL_SCRIPT_TEST_HELPERS_H
