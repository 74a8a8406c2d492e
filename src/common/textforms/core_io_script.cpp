// Script text forms and signature-hash names.
#include <common/textforms/core_io.h>

#include <common/script/quoted_input.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <crypto/bytes/hex_base.h>
#include <util/names/sighash_names.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/strings/translation.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Hex(std::span<const unsigned char> bytes) { return BytesToHex(bytes); }

/** The text of a push of 5 or more bytes in the assembly text. */
std::string PushText(const std::vector<unsigned char>& data, bool decode_sighash)
{
    if (decode_sighash && ValidateSignatureEncoding(data, SCRIPT_VERIFY_STRICTENC, nullptr)) {
        const auto name = SighashTypeNames.find(data.back());
        if (name != SighashTypeNames.end()) {
            return Hex(std::span{data}.first(data.size() - 1)) + "[" + name->second + "]";
        }
    }
    return Hex(data);
}

/** Calls visit(bytes, ok, opcode, data) for each operation of the script,
 *  in order: bytes are the operation's own (or, when it cannot be read, the
 *  whole unread rest, with ok false, after which the walk stops). */
template<typename Visitor>
void ForEachOperation(const CScript& script, Visitor visit)
{
    const unsigned char* pc = script.data();
    const unsigned char* const end = pc + script.size();
    Opcode opcode;
    std::vector<unsigned char> data;
    while (pc < end) {
        const unsigned char* const start = pc;
        const bool ok = ReadScriptOp(pc, end, opcode, &data);
        visit(std::span<const unsigned char>{start, ok ? pc : end}, ok, opcode, data);
        if (!ok) return;
    }
}

/** Names of 0x50 and 0x61..0xb9 to their opcode, with and without "OP_". */
const std::map<std::string, Opcode>& OpcodeNameIndex()
{
    static const std::map<std::string, Opcode> index = [] {
        std::map<std::string, Opcode> m;
        auto add = [&m](int value) {
            const Opcode op = static_cast<Opcode>(value);
            const std::string name = OpcodeName(op);
            if (name == "OP_UNKNOWN") return;
            m.emplace(name, op);
            if (name.starts_with("OP_")) m.emplace(name.substr(3), op);
        };
        add(OP_RESERVED);
        for (int v = OP_NOP; v <= OP_NOP10; ++v) add(v);
        return m;
    }();
    return index;
}

bool IsDecimalWord(std::string_view word)
{
    if (word.starts_with('-')) word.remove_prefix(1);
    if (word.empty()) return false;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

/** Appends the number word as OP_0, OP_1NEGATE, OP_1..OP_16 or the push of
 *  its script-number bytes. */
void AppendNumber(CScript& script, std::string_view word)
{
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc{} || end != word.data() + word.size() || n > int64_t{0xffffffff} || n < -int64_t{0xffffffff}) {
        throw std::runtime_error("script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF");
    }
    if (n == 0) {
        script << OP_0;
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        script << static_cast<Opcode>(n + (OP_1 - 1));
    } else {
        script << std::span<const unsigned char>{ScriptNum::Serialize(n)};
    }
}

} // namespace

std::string ScriptToAsmText(const CScript& script, bool attempt_sighash_decode)
{
    const bool decode_sighash = attempt_sighash_decode && !script.IsUnspendable();
    std::string text;
    // Pushes take two digits a byte, most of a script's text; room for that
    // spares the copies of a long push's text as the string grows.
    text.reserve(2 * script.size() + 16);
    ForEachOperation(script, [&](std::span<const unsigned char>, bool ok, Opcode opcode, const std::vector<unsigned char>& data) {
        if (!text.empty()) text += ' ';
        if (!ok) {
            text += "[error]";
        } else if (opcode > OP_PUSHDATA4) {
            text += OpcodeName(opcode);
        } else if (data.size() <= 4) {
            text += std::to_string(ScriptNum{data, false, 4}.GetInt());
        } else {
            text += PushText(data, decode_sighash);
        }
    });
    return text;
}

std::string ScriptToParsableText(const CScript& script)
{
    std::string text;
    ForEachOperation(script, [&](std::span<const unsigned char> op, bool ok, Opcode opcode, const std::vector<unsigned char>& data) {
        if (!ok) {
            text += "0x" + Hex(op) + " ";
        } else if (opcode == OP_0) {
            text += "0 ";
        } else if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            text += std::to_string(opcode - OP_RESERVED) + " ";
        } else if (opcode >= OP_NOP && opcode <= OP_NOP10 && OpcodeName(opcode).starts_with("OP_")) {
            text += OpcodeName(opcode).substr(3) + " ";
        } else if (!data.empty()) {
            // The prefix (opcode and length bytes) and the data as two words.
            text += "0x" + Hex(op.first(op.size() - data.size())) + " 0x" + Hex(data) + " ";
        } else {
            text += "0x" + Hex(op) + " ";
        }
    });
    if (!text.empty()) text.pop_back();
    return text;
}

CScript ParseScriptText(const std::string& text)
{
    CScript script;
    for (const std::string& word : SplitText<std::string>(text, " \t\n")) {
        if (word.empty()) continue;
        if (IsDecimalWord(word)) {
            AppendNumber(script, word);
        } else if (word.starts_with("0x") && word.size() > 2 && IsHexString(std::string_view{word}.substr(2))) {
            const std::vector<unsigned char> raw = HexToBytes(std::string_view{word}.substr(2));
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            const std::string_view inner = std::string_view{word}.substr(1, word.size() - 2);
            script << std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(inner.data()), inner.size()};
        } else {
            const auto it = OpcodeNameIndex().find(word);
            if (it == OpcodeNameIndex().end()) throw std::runtime_error("script parse error: unknown opcode");
            script << it->second;
        }
    }
    return script;
}

std::string SighashToName(int value)
{
    if (static_cast<unsigned int>(value) > 0xff) return {};
    const auto it = SighashTypeNames.find(static_cast<unsigned char>(value));
    return it == SighashTypeNames.end() ? std::string{} : it->second;
}

util::Result<int> SighashFromName(const std::string& name)
{
    static const std::map<std::string, int> values = [] {
        // Only the names: a decimal value is not a name.
        std::map<std::string, int> m{{"DEFAULT", 0}};
        for (const auto& [value, type_name] : SighashTypeNames)
            m.emplace(type_name, value);
        return m;
    }();
    const auto it = values.find(name);
    if (it != values.end()) return it->second;
    // The text may be anything pasted in place of a name, a private key too.
    return util::Error{BilingualFromText(QuoteWord(name) + " is not a valid sighash parameter.")};
}
