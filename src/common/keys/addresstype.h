// Destinations: what an address stands for (the kind of output script and
// the hash, key or witness program inside it), and the conversions between
// destinations and output scripts.
#ifndef ZARNOCK_COMMON_KEYS_ADDRESSTYPE_H
#define ZARNOCK_COMMON_KEYS_ADDRESSTYPE_H

#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/arith/uint256.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

/** No address form: holds the script that has none (empty by default). */
class CNoDestination
{
public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script{script} {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return a.m_script < b.m_script; }

private:
    CScript m_script;
};

/** The key of a pay-to-public-key output (no address form). */
class PubKeyDestination
{
public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey{pubkey} {}

    const CPubKey& GetPubKey() const { return m_pubkey; }

    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }

private:
    CPubKey m_pubkey;
};

/** Hash-160 of a public key: pay-to-key-hash. */
struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160{hash} {}
    explicit PKHash(const CKeyID& id) : uint160{id} {}
    /** Hash-160 of the key's bytes (as many as its header calls for). */
    explicit PKHash(const CPubKey& pubkey);
};
CKeyID KeyIDFromHash(const PKHash& hash);

/** Hash-160 of a script: pay-to-script-hash. */
struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160{hash} {}
    explicit ScriptHash(const ScriptId& id) : uint160{id} {}
    /** Hash-160 of the script's bytes. */
    explicit ScriptHash(const CScript& script);
};
ScriptId KeyIDFromHash(const ScriptHash& hash);

/** Single SHA-256 of a witness script: version 0 script hash. */
struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256{hash} {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

/** Hash-160 of a compressed key: version 0 key hash. */
struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160{hash} {}
    explicit WitnessV0KeyHash(const CKeyID& id) : uint160{id} {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
};
CKeyID KeyIDFromHash(const WitnessV0KeyHash& hash);

/** The x-only output key of a taproot output. */
struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPubKey& key) : XOnlyPubKey{key} {}
};

/** Any other witness program: its version and program bytes. */
class WitnessUnknown
{
public:
    WitnessUnknown(unsigned int version, std::vector<unsigned char> program)
        : m_version{version}, m_program{std::move(program)} {}
    WitnessUnknown(int version, std::vector<unsigned char> program)
        : m_version{static_cast<unsigned int>(version)}, m_program{std::move(program)} {}

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return a.m_version == b.m_version && a.m_program == b.m_program;
    }
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return std::tie(a.m_version, a.m_program) < std::tie(b.m_version, b.m_program);
    }

private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;
};

/** The anchor output: version 1 with the program 4e 73. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor();
};

/** The nine alternatives; the index of the one held is significant. */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

/** True for every alternative with an address form (PKHash onwards). */
bool IsValidDestination(const CTxDestination& dest);

/** The destination of an output script, always written to out. True when it
 *  has an address form; a pay-to-key output yields PubKeyDestination (or
 *  CNoDestination when its key is malformed) and false; scripts without a
 *  destination yield CNoDestination holding the script and false. */
bool DestinationFromScript(const CScript& script, CTxDestination& out);

/** The output script that pays the destination. */
CScript ScriptForDestination(const CTxDestination& dest);

namespace script_compose_detail {
template <typename T>
void Append(CScript& script, T&& input)
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Opcode>) {
        script << input;
    } else if constexpr (std::is_same_v<U, CScript>) {
        script.insert(script.end(), input.begin(), input.end());
    } else if constexpr (std::is_same_v<U, std::vector<unsigned char>>) {
        script << std::span<const unsigned char>{input};
    } else {
        static_assert(std::integral<U> && !std::is_same_v<U, bool>, "script parts are opcodes, scripts, bytes or numbers");
        script.PushNumber(static_cast<int64_t>(input));
    }
}
} // namespace script_compose_detail

/** Builds a script from left to right: a leading script becomes the result
 *  (moved when it is a temporary); later scripts are appended as they are;
 *  opcodes are appended; numbers are pushed as script numbers; byte vectors
 *  are pushed as data. */
template <typename First, typename... Rest>
CScript ComposeScript(First&& first, Rest&&... rest)
{
    CScript ret;
    if constexpr (std::is_same_v<std::remove_cvref_t<First>, CScript>) {
        ret = std::forward<First>(first);
    } else {
        script_compose_detail::Append(ret, std::forward<First>(first));
    }
    (script_compose_detail::Append(ret, std::forward<Rest>(rest)), ...);
    return ret;
}

#endif // ZARNOCK_COMMON_KEYS_ADDRESSTYPE_H
