/*
 * Recognises output scripts by their exact byte layout and builds two of the same layouts.
 * ClassifyScript tries its templates in a fixed order and returns at the first match, putting any
 * data it extracts into solutions. The local matchers report a mismatch by their result, so the
 * next template can be tried. ReadCountOperand reads the small numbers of both OP_CHECKMULTISIG
 * and OP_NUMEQUAL scripts, so both follow one rule for encoding and range.
 */
#include <consensus/script/solver.h>

#include <util/base/check.h>

namespace {

/** The most keys a multi_a script may hold. */
constexpr size_t MAX_MULTI_A_KEYS = 999;

// The length is tested first, so empty data never reaches data[0]. Length and prefix are judged,
// not whether the bytes are a point on the curve. MatchMultisig relies on a false result to notice
// the end of its key list.
bool IsPubKeyOfValidSize(std::span<const unsigned char> data)
{
    if (data.size() == CPubKey::COMPRESSED_SIZE) return data[0] == 0x02 || data[0] == 0x03;
    if (data.size() == CPubKey::SIZE) return data[0] == 0x04 || data[0] == 0x06 || data[0] == 0x07;
    return false;
}

/** 0x41 <65-byte key> OP_CHECKSIG or 0x21 <33-byte key> OP_CHECKSIG. */
std::optional<std::vector<unsigned char>> MatchPayToPubKey(const CScript& script)
{
    if (script.size() == CPubKey::SIZE + 2 && script[0] == CPubKey::SIZE && script.back() == OP_CHECKSIG) {
        const std::vector<unsigned char> key(script.begin() + 1, script.end() - 1);
        if (key[0] == 0x04 || key[0] == 0x06 || key[0] == 0x07) return key;
    }
    if (script.size() == CPubKey::COMPRESSED_SIZE + 2 && script[0] == CPubKey::COMPRESSED_SIZE &&
        script.back() == OP_CHECKSIG) {
        const std::vector<unsigned char> key(script.begin() + 1, script.end() - 1);
        if (key[0] == 0x02 || key[0] == 0x03) return key;
    }
    return std::nullopt;
}

/** OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG. */
bool MatchPayToPubKeyHash(const CScript& script)
{
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

/** <required> <key>... <count> OP_CHECKMULTISIG with 1 <= required <=
 *  count <= 20; fills required, the keys and count on a match. */
bool MatchMultisig(const CScript& script, std::vector<std::vector<unsigned char>>& solutions)
{
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;
    CScript::const_iterator pc = script.begin();
    Opcode opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOp(pc, script.end(), opcode, &data)) return false;
    const std::optional<int> required = ReadCountOperand(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!required) return false;

    std::vector<std::vector<unsigned char>> keys;
    // Stops at the first operation that is not a key and leaves it in opcode and data, where the
    // count is read from next.
    while (ReadScriptOp(pc, script.end(), opcode, &data) && IsPubKeyOfValidSize(data)) {
        keys.push_back(data);
    }
    // A failed read leaves OP_INVALIDOPCODE, which gives no count.
    const std::optional<int> count = ReadCountOperand(opcode, data, *required, MAX_PUBKEYS_PER_MULTISIG);
    // The lower bound of the count is required, so 3 of 2 is refused; the stated count must also
    // equal the number of keys found.
    if (!count || static_cast<size_t>(*count) != keys.size()) return false;
    // pc is now past the count. Exactly one byte may remain, and the test of script.back() above
    // proved it is OP_CHECKMULTISIG.
    if (script.end() - pc != 1) return false;

    // Written after the last check, so a failed match leaves solutions untouched. Both numbers are
    // at most 20 and fit in one byte.
    solutions.push_back({static_cast<unsigned char>(*required)});
    for (auto& key : keys) solutions.push_back(std::move(key));
    solutions.push_back({static_cast<unsigned char>(*count)});
    return true;
}

} // namespace

std::string OutputScriptTypeName(OutputScriptType type)
{
    switch (type) {
    case OutputScriptType::NONSTANDARD: return "nonstandard";
    case OutputScriptType::ANCHOR: return "anchor";
    case OutputScriptType::PUBKEY: return "pubkey";
    case OutputScriptType::PUBKEYHASH: return "pubkeyhash";
    case OutputScriptType::SCRIPTHASH: return "scripthash";
    case OutputScriptType::MULTISIG: return "multisig";
    case OutputScriptType::NULLDATA: return "nulldata";
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case OutputScriptType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case OutputScriptType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case OutputScriptType::WITNESS_UNKNOWN: return "witness_unknown";
    }
    Assert(false);
    return {};
}

std::optional<int> ReadCountOperand(Opcode opcode, std::span<const unsigned char> data, int minimum, int maximum)
{
    int value;
    if (opcode >= OP_1 && opcode <= OP_16) {
        value = opcode - (OP_1 - 1);
    } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
        // A number with its own opcode may not be pushed as data: 01 05 is refused because OP_5
        // exists, while 01 11 gives 17.
        if (!IsMinimalPush(data, opcode)) return std::nullopt;
        try {
            // An overlong or padded number makes ScriptNum throw, which becomes an ordinary
            // mismatch here.
            value = ScriptNum(data, /*require_minimal=*/true, ScriptNum::DEFAULT_MAX_SIZE).GetInt();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

OutputScriptType ClassifyScript(const CScript& script, std::vector<std::vector<unsigned char>>& solutions)
{
    solutions.clear();

    if (script.IsScriptHashOutput()) {
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return OutputScriptType::SCRIPTHASH;
    }

    int version;
    std::vector<unsigned char> program;
    if (script.ExtractWitnessProgram(version, program)) {
        if (version == 0 && program.size() == 20) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V0_KEYHASH;
        }
        if (version == 0 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V0_SCRIPTHASH;
        }
        if (version == 1 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_V1_TAPROOT;
        }
        // The anchor is itself a witness program with a nonzero version, so it must be tested
        // before the branch below, which would report it as WITNESS_UNKNOWN. It returns no
        // solutions.
        if (script.IsAnchorOutput()) return OutputScriptType::ANCHOR;
        if (version != 0) {
            solutions.push_back({static_cast<unsigned char>(version)});
            solutions.push_back(std::move(program));
            return OutputScriptType::WITNESS_UNKNOWN;
        }
        // Version 0 is defined for 20 and 32 bytes alone, so a version 0 program of, say, 25 bytes
        // ends here.
        return OutputScriptType::NONSTANDARD;
    }

    if (!script.empty() && script[0] == OP_RETURN && script.HasOnlyPushes(script.begin() + 1)) {
        return OutputScriptType::NULLDATA;
    }

    if (auto key = MatchPayToPubKey(script)) {
        solutions.push_back(std::move(*key));
        return OutputScriptType::PUBKEY;
    }

    if (MatchPayToPubKeyHash(script)) {
        solutions.emplace_back(script.begin() + 3, script.begin() + 23);
        return OutputScriptType::PUBKEYHASH;
    }

    if (MatchMultisig(script, solutions)) return OutputScriptType::MULTISIG;

    solutions.clear();
    return OutputScriptType::NONSTANDARD;
}

CScript ScriptForRawPubKey(const CPubKey& key)
{
    CScript script;
    script << std::span<const unsigned char>{key.begin(), key.size()} << OP_CHECKSIG;
    return script;
}

// ClassifyScript does not report MULTISIG for a result with 3 of 2 keys or with 21 keys, since
// MatchMultisig refuses those counts.
CScript ScriptForMultisig(int required, const std::vector<CPubKey>& keys)
{
    CScript script;
    script.PushNumber(required);
    for (const CPubKey& key : keys) script << std::span<const unsigned char>{key.begin(), key.size()};
    script.PushNumber(static_cast<int64_t>(keys.size()));
    script << OP_CHECKMULTISIG;
    return script;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> ParseMultiAScript(const CScript& script)
{
    if (script.empty() || script[0] != 0x20 || script.back() != OP_NUMEQUAL) return std::nullopt;

    std::vector<std::span<const unsigned char>> keys;
    CScript::const_iterator pc = script.begin();
    // One key record is 34 bytes: the push byte, 32 key bytes and the opcode. The closing
    // threshold and OP_NUMEQUAL take far fewer, so a 2-of-3 script of 104 bytes gives three rounds
    // and leaves 2 bytes.
    while (script.end() - pc >= 34) {
        if (pc[0] != 0x20) return std::nullopt;
        const Opcode expected = keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD;
        if (pc[33] != expected) return std::nullopt;
        keys.emplace_back(pc + 1, 32);
        pc += 34;
    }
    if (keys.empty() || keys.size() > MAX_MULTI_A_KEYS) return std::nullopt;

    Opcode opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOp(pc, script.end(), opcode, &data)) return std::nullopt;
    if (script.end() - pc != 1) return std::nullopt;
    // With 999 keys the threshold may be as high as 999, pushed as 02 e7 03; one above the number
    // of keys gives no match.
    const std::optional<int> threshold = ReadCountOperand(opcode, data, 1, static_cast<int>(keys.size()));
    if (!threshold) return std::nullopt;
    return std::make_pair(*threshold, std::move(keys));
}
