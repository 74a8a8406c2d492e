// Whether a word shaped like an option begins with the name of an option
// whose value is a secret (or a slip of one), with more run into it: the
// client and the node show such a word by the name and the length of the
// rest only, and the client refuses it after the method's name, where it
// would be sent as a value and stored (a wallet's name, a label).
#ifndef ZARNOCK_COMMON_OPTIONS_SECRET_OPTION_WORDS_H
#define ZARNOCK_COMMON_OPTIONS_SECRET_OPTION_WORDS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/** The largest number of edits (a swap of two letters being one) by which a
 *  typed name of `length` letters is read as a slip of an option's name:
 *  none for a short name, which one edit turns into many other words. */
size_t SlipEditsAllowed(size_t length);

/** A word that begins with a secret option's name or a slip of it. */
struct SecretOptionStart
{
    //! The word's leading dashes as typed, "no" when negated, and the
    //! option's own name: "-rpcpassword", "--norpcpassword".
    std::string shown_name;
    //! The option's name alone: "rpcpassword".
    std::string option;
    //! The bytes of the word that the (typed) name took, dashes included.
    size_t name_size{0};
    //! Whether the typed name is the option's name itself, in any case.
    bool exact{false};
    //! Whether the name was read as a short form with one letter written
    //! for another ("-wallltpin7391"): such a slip is also the slip of many
    //! an ordinary option's name ("-rpcbindx" of "rpcpin"), so a caller
    //! that knows the options drops it for a name near one of them.
    bool substituted{false};
};

/** Whether `word` (leading "-", "--" or "/", then a name, in any case and
 *  with look-alike letters read as the ASCII they stand for) begins with
 *  the name of an option whose value is a secret, or a slip of it, with more
 *  after it ("=", ":" or the value run in): "-rpcpaswordHorse7",
 *  "-rpcpass=pw", "-NORPCPASSWORD:pw". A word that is the name alone is no
 *  run-in. */
std::optional<SecretOptionStart> ReadSecretOptionStart(std::string_view word);

/** Whether `name` (an unknown option's name, without its dashes, "no" or
 *  "=") is a slip of a secret option's name (or of one of its words) that
 *  cannot hold a value run into it, and so is named as typed: within one
 *  edit of the name and not longer than it, or one letter longer by a letter
 *  inside it ("rpcpasssword"), the name's own last letter still last. A
 *  longer or farther one ("rpcpassworQz", "rpcpasswrdQ") may end in the
 *  secret's first letters. */
bool IsNamedSecretSlip(std::string_view name);

/** Where the name of an option's word (dashes left out or not) ends at a
 *  blank or a ":" that a value typed after it begins with ("a Zm9vYmFy=",
 *  "rppw:7391"), a look-alike of either too: what follows may be a secret
 *  and is shown by its length only. npos when there is none. */
size_t NameEndAtBlank(std::string_view name);

/** The place of the first character of `name` that no option's name holds
 *  (ASCII letters, digits, "-", "_" and the "." after a network's name are
 *  all they hold): a look-alike "=", ":" or blank, "@", a line break, after
 *  which a value may follow; npos when there is none. */
size_t OddNameCharacter(std::string_view name);

/** `word` as an error shows it when ReadSecretOptionStart reads it: the
 *  option's name and the length of the rest, "=" included:
 *  "-rpcpassword<9 characters>". */
std::string ShownSecretOptionWord(std::string_view word, const SecretOptionStart& start);

#endif // ZARNOCK_COMMON_OPTIONS_SECRET_OPTION_WORDS_H
