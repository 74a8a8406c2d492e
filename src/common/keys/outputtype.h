// Output types: the families of addresses the wallet hands out, their names,
// the type of a destination, and script destinations of a given type.
#ifndef ZARNOCK_COMMON_KEYS_OUTPUTTYPE_H
#define ZARNOCK_COMMON_KEYS_OUTPUTTYPE_H

#include <common/keys/addresstype.h>
#include <consensus/script/script.h>
#include <common/script/signingprovider.h>

#include <array>
#include <optional>
#include <string>

enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    UNKNOWN,
};

/** The types that can be named and chosen, in their order of listing. */
inline constexpr std::array SelectableOutputTypes{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                                  OutputType::BECH32M};

/** The selectable type of that exact name (case-sensitive, no trimming). */
std::optional<OutputType> OutputTypeFromName(const std::string& name);
/** The name of a type; a value outside the enumeration stops the program. */
const std::string& OutputTypeName(OutputType type);
/** The selectable names, each in double quotes, separated by ", ". */
std::string JoinedOutputTypeNames();
/** The type of the address family of dest; nothing for destinations without
 *  an address and for the anchor. */
std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest);

/** Stores script (and, for the witness types, its witness program script)
 *  in provider without replacing, and returns the destination of type
 *  LEGACY, P2SH_SEGWIT or BECH32 that pays it. Other types stop the
 *  program. */
CTxDestination MakeScriptDestination(FlatSigningProvider& provider, const CScript& script, OutputType type);
/** The same over a fillable provider, whose AddCScript stores the scripts
 *  (and refuses those longer than 520 bytes, which the destination does not
 *  depend on). */
CTxDestination MakeScriptDestination(FillableSigningProvider& provider, const CScript& script, OutputType type);

#endif // ZARNOCK_COMMON_KEYS_OUTPUTTYPE_H
