// Scripts as byte sequences, and the witness stack of a transaction input.
// This unit holds the storage and byte form only; the opcodes and the
// operations on script contents live with the script interpreter.
#ifndef ZARNOCK_SCRIPT_SCRIPT_H
#define ZARNOCK_SCRIPT_SCRIPT_H

#include <prevector.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** The byte storage of a script: up to 36 bytes inline. Serialized as the
 *  prevector (CompactSize length, then the bytes); copied and compared as
 *  one. */
using CScriptBase = prevector<36, unsigned char>;

class CScript : public CScriptBase
{
public:
    CScript() = default;
    template<std::input_iterator InputIt>
    CScript(InputIt first, InputIt last) : CScriptBase(first, last)
    {
    }
    explicit CScript(std::span<const unsigned char> bytes) : CScriptBase(bytes.begin(), bytes.end()) {}
};

/** The witness stack of one input: a sequence of byte strings. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }
    /** "CScriptWitness(" then the hex of each item, separated by ", ", then ")". */
    std::string ToString() const;
};

#endif // ZARNOCK_SCRIPT_SCRIPT_H
