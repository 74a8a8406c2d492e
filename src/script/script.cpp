/*
 * Builds the readable text of a witness stack; an empty stack yields "CScriptWitness()".
 */
#include <script/script.h>

#include <crypto/hex_base.h>

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) ret += ", ";
        ret += BytesToHex(stack[i]);
    }
    return ret + ")";
}
