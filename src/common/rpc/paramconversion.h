// The conversion of command-line words into the "params" of a JSON-RPC
// request. Of the server's command definitions the client knows two things:
// a fixed table says which parameters (by method and position, or by method
// and name) travel as JSON values, which as strings, and which as either (a
// method or parameter that the table does not list is sent as a string);
// and the list of common/rpc/methodparams.h holds the names of every
// parameter of every method, so that under -named a name=value word whose
// name the method lacks is refused before anything is sent: the node's
// refusal of an unknown name would show the name, and the word may be a
// secret up to its "=". A test checks the list against the node's own
// command table.
//
// The table is a constant built before main runs; the functions keep no
// state and may be called from any thread.
#ifndef ZARNOCK_COMMON_RPC_PARAMCONVERSION_H
#define ZARNOCK_COMMON_RPC_PARAMCONVERSION_H

#include <util/json/univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

//! How a word for one parameter is sent.
enum class ParamValueFormat : int {
    JSON = 0,         //!< exactly one JSON value, else an error
    TEXT = 1,         //!< always a JSON string
    JSON_OR_TEXT = 2, //!< the JSON value when it parses, else a string
};

//! One row of the table.
struct ParamConversionRule
{
    std::string_view m_method;
    int32_t m_index;
    std::string_view m_name;
    ParamValueFormat m_format{ParamValueFormat::JSON};
};

//! The number of rows of the table.
inline constexpr size_t PARAM_CONVERSION_RULE_COUNT{343};
//! The whole table, in its fixed order: rows of one method are adjacent, and
//! every lookup takes the first row that matches.
extern const std::array<ParamConversionRule, PARAM_CONVERSION_RULE_COUNT> g_param_conversion_rules;

//! The first row of the method at that position, or null.
const ParamConversionRule* FindConversionRuleByIndex(std::string_view method, int index);
//! The first row of the method with that parameter name, or null.
const ParamConversionRule* FindConversionRuleByName(std::string_view method, std::string_view name);

/** One word as a JSON value: a string without a row or with a TEXT row; the
 *  parsed value for a JSON row (std::runtime_error "Error parsing JSON: "
 *  and the text through QuoteInput, bare, when it does not parse, or, when
 *  `may_hold_secret` (the method takes a passphrase), the text named by its
 *  length and the row's parameter named); for JSON_OR_TEXT the parsed value
 *  or else a string. */
UniValue ConvertParamValue(std::string_view text, const ParamConversionRule* rule,
                           bool may_hold_secret = false);

/**
 * Whether `word`, in any of its readings (as typed, with the characters
 * that stand for ASCII ones written as those, with its escapes and markup
 * written as what they stand for, and with a word spelled letter by letter
 * joined: "P-I-N"), reads as a passphrase given by name: a word for one
 * and something more ("passphrase: …", "my password …", "PIN=…"), or JSON
 * naming one. Such a word is shown nowhere: the rest may be the passphrase.
 */
bool ReadsAsPassphraseGivenByName(std::string_view word);

/**
 * Throws std::runtime_error, showing nothing of it, for a word at `position`
 * of a method that takes a passphrase, at a place that takes text and is not
 * a passphrase's, when the word reads as a passphrase given by name without
 * "=" (a word for one, then a colon, a blank or a wide "=" or ":"; or a JSON
 * object with a member named so): it would become a wallet's name or a
 * file's, written to disk and logs. The word is judged in every reading of
 * ReadsAsPassphraseGivenByName: as typed, with the characters that stand
 * for ASCII ones (wide forms, Cyrillic and Greek look-alikes of Latin
 * letters, tags) read as those, with its escapes and markup read, and with
 * a word spelled letter by letter joined. The words of
 * ConvertPositionalParams and the positional words of ConvertNamedParams
 * are judged so.
 */
void RefuseNamedPassphraseAtTextPlace(const std::string& method, std::string_view word, int position);

/** The words as a JSON array, each converted by the row at its position.
 *  Each word is judged by RefuseNamedPassphraseAtTextPlace; a converted
 *  value that holds a private key (common/rpc/keyplaces.h) at a place that
 *  takes none, nor a passphrase, throws std::runtime_error naming the
 *  method and the place, nothing of the word. */
UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& words);

/**
 * The name of the method's rows that `name`, which no row of the method has,
 * is a slip of: the letters compared without case, at most one edit (a
 * letter inserted, left out, replaced, or two neighbours swapped) away from
 * a name of 4 to 7 letters, at most two from a longer one, only a change of
 * case from a shorter one; the nearest such name, on a tie the one named
 * `at_place` (the parameter at the word's place), else the first row's.
 * Otherwise, in a method that takes a passphrase, a word for one (a name
 * holding "pass", "pw", "psw", "secret", "phrase" or "pin", or a near
 * spelling of "password" and its like) is a slip of the passphrase's name:
 * of an old and a new one, the one whose qualifier the name holds, else the
 * one at the word's place, else the first. Null for a name of a row, the empty name, and a name near none.
 */
std::optional<std::string_view> NearParameterName(std::string_view method, std::string_view name,
                                                  std::string_view at_place = {});

/**
 * The method of the node's list (g_method_parameters) that the word typed
 * as a method's name, which names none, is a slip of: the letters compared
 * without case, as near as NearParameterName allows a parameter's name; the
 * first such method in the list's order. Null for a method's own name and a
 * word near none.
 */
std::optional<std::string_view> NearMethodName(std::string_view word);

/**
 * The words as a JSON object: name=value words become members (a later word
 * for a name replaces the value in place), the other words are collected in
 * order and appended as the member "args" when there is at least one. A
 * name=value word whose name no row knows but that is a slip of a row's name
 * (NearParameterName) throws std::runtime_error naming the name typed, the
 * method and the name meant, never the value (in a method that takes a
 * passphrase, nothing of the word but its place); any other such word is
 * positional when the row at the current position is TEXT, or JSON and the
 * whole word parses (refused, showing nothing of it, when its name is a word
 * for a passphrase or a key: a method without one would take the secret
 * whole; at a TEXT place other than a passphrase's, also when it reads as a
 * parameter given by a name the method does not have, a user's name and a
 * value); otherwise it is a string member, unless the method takes a
 * passphrase, or the name has other characters than letters, digits and
 * "_", or the method is one of the list of methods and parameter names and
 * the name is none of its parameters nor "args": then it is refused,
 * showing nothing of it. A method the list does not know takes any such
 * name as a member. Every value, positional or named, that holds a private
 * key at a place that takes none is refused as by ConvertPositionalParams.
 * The word at
 * `whole_word`, when given, is positional whatever it holds (a passphrase
 * read from standard input).
 */
UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& words,
                            std::optional<size_t> whole_word = std::nullopt);

#endif // ZARNOCK_COMMON_RPC_PARAMCONVERSION_H
