// Helpers shared by the interpreter's units only: the error reporting
// convention and the answer to missing signature-hash data.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_INTERNAL_H
#define ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_INTERNAL_H

#include <consensus/script/interpreter.h>
#include <consensus/script/script_error.h>

namespace interpreter_detail {

/** Writes code when error is given; returns false. */
inline bool Fail(ScriptError_t* error, ScriptError_t code)
{
    if (error != nullptr) *error = code;
    return false;
}

/** Writes SERR_NONE when error is given; returns true. */
inline bool Succeed(ScriptError_t* error)
{
    if (error != nullptr) *error = SERR_NONE;
    return true;
}

/** False under FAIL; ABORT (and any unknown value) stops the program. */
bool HandleMissingData(MissingDataBehavior mdb);

} // namespace interpreter_detail

#endif // ZARNOCK_CONSENSUS_SCRIPT_INTERPRETER_INTERNAL_H
