#include <common/options/secret_option_words.h>

#include <common/script/quoted_input.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

//! The names of the node's and the client's options whose value is a
//! secret, and the words a user writes for them: a slip of any of these,
//! within SlipEditsAllowed, is read as the name.
constexpr std::array<std::string_view, 13> SECRET_OPTION_NAMES{"rpcpassword",
                                                               "rpcpasswd",
                                                               "rpcauth",
                                                               "stdinrpcpass",
                                                               "stdinwalletpassphrase",
                                                               "torpassword",
                                                               "walletpassphrase",
                                                               "walletpassphrasechange",
                                                               "password",
                                                               "passphrase",
                                                               "passwd",
                                                               "rpcpassphrase",
                                                               "rpcsecret"};

//! What the secret's word is run onto ("-rpcpw", "-walletpin"), and the
//! short words for a secret: these are read only as written, since one
//! edit turns a short word into many ordinary ones.
constexpr std::array<std::string_view, 7> SHORT_FORM_PREFIXES{"",      "rpc",      "tor",        "wallet",
                                                              "stdin", "stdinrpc", "stdinwallet"};
constexpr std::array<std::string_view, 9> SHORT_FORM_WORDS{"password", "passwd", "passphrase", "pass", "pwd",
                                                           "pw",       "pin",    "secret",     "auth"};

//! The longest name read, "no" and a slip's edits included: only this much
//! of a word is read through its look-alike letters.
constexpr size_t READ_LETTERS{40};

size_t Utf8SequenceSize(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

//! The start of a name as the checks read it: each character as the ASCII
//! it stands for, in lower case; `ends[i]` is the byte of `name` after the
//! character that gave `folded[i]`.
struct FoldedName
{
    std::string folded;
    std::vector<size_t> ends;
    //! Whether every byte read was ASCII as it stands.
    bool plain{true};
};

FoldedName FoldName(std::string_view name)
{
    FoldedName result;
    size_t at{0};
    while (at < name.size() && result.folded.size() < READ_LETTERS) {
        const size_t size{std::min(Utf8SequenceSize(static_cast<unsigned char>(name[at])), name.size() - at)};
        const std::string_view character{name.substr(at, size)};
        const std::string ascii{size == 1 ? std::string{character} : AsciiForms(character)};
        if (size != 1) result.plain = false;
        at += size;
        for (const char c : ascii) {
            result.folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            result.ends.push_back(at);
        }
    }
    return result;
}

struct Match
{
    std::string option;
    size_t edits{0};
    //! The letters of the folded name that the match took.
    size_t letters{0};
    //! Whether a short form was read with one letter written for another.
    bool substituted{false};
};

//! Whether `better` is a better reading than `match`: fewer edits, then a
//! longer option's name, then as many letters taken as the name has (the
//! whole of "rpcauht", not "rpcauh": one edit each), then fewer. A value's
//! first letter that an edit lets into the name ("-stdinrpcpasH...") is
//! counted with the name; nothing of it is shown either way.
bool IsBetter(const Match& better, const std::optional<Match>& match)
{
    if (!match) return true;
    if (better.edits != match->edits) return better.edits < match->edits;
    if (better.option.size() != match->option.size()) return better.option.size() > match->option.size();
    const auto off{[](const Match& m) {
        return m.letters > m.option.size() ? m.letters - m.option.size() : m.option.size() - m.letters;
    }};
    if (off(better) != off(*match)) return off(better) < off(*match);
    return better.letters < match->letters;
}

/** Whether `typed` is one letter more or less than `form`, or `form` with
 *  two neighbouring letters swapped: the slips read for a short word. A
 *  letter written for another is not read, since that turns a short word
 *  into an ordinary option's name ("rpcpin" into "rpcbin"). */
bool IsShortFormSlip(std::string_view typed, std::string_view form)
{
    if (typed.size() != form.size()) return EditDistance(typed, form) == 1;
    size_t at{0};
    while (at < typed.size() && typed[at] == form[at])
        ++at;
    return at + 1 < typed.size() && typed[at] == form[at + 1] && typed[at + 1] == form[at] &&
           typed.substr(at + 2) == form.substr(at + 2);
}

/** The best reading of the start of `folded` (from `from`) as a secret
 *  option's name, with at least one letter after it. `typed` is the name as
 *  written, for the letter after a short word. */
std::optional<Match> BestMatch(const FoldedName& name, size_t from, std::string_view typed)
{
    const std::string_view folded{std::string_view{name.folded}.substr(from)};
    std::optional<Match> best;
    for (const std::string_view option : SECRET_OPTION_NAMES) {
        const size_t allowed{SlipEditsAllowed(option.size())};
        for (size_t letters{option.size() > allowed ? option.size() - allowed : 1};
             letters <= option.size() + allowed && letters <= folded.size(); ++letters) {
            const size_t edits{EditDistance(folded.substr(0, letters), option)};
            if (edits > allowed) continue;
            const Match match{std::string{option}, edits, letters};
            if (IsBetter(match, best)) best = match;
        }
    }
    for (const std::string_view prefix : SHORT_FORM_PREFIXES) {
        for (const std::string_view word : SHORT_FORM_WORDS) {
            const size_t letters{prefix.size() + word.size()};
            if (folded.size() < letters || !folded.starts_with(prefix) ||
                folded.substr(prefix.size(), word.size()) != word) {
                continue;
            }
            // A short word alone runs into ordinary words ("-pinned",
            // "-passive"): only a value that starts otherwise is read as
            // run into it ("-pw1234", "-pwHorse7", "-pin=1234").
            const size_t end{name.ends[from + letters - 1]};
            if (prefix.empty() && letters < 5 && end < typed.size() && typed[end] >= 'a' && typed[end] <= 'z')
                continue;
            const Match match{std::string{prefix} + std::string{word}, 0, letters};
            if (IsBetter(match, best)) best = match;
        }
    }
    // A short word's slip is read only when nothing else is: "-rpcpaswrd"
    // is a slip of "rpcpassword", not "rpcpass" with "wrd" run in.
    if (best) return best;
    for (const std::string_view prefix : SHORT_FORM_PREFIXES) {
        if (prefix.empty()) continue;
        for (const std::string_view word : SHORT_FORM_WORDS) {
            const std::string form{std::string{prefix} + std::string{word}};
            for (size_t letters{form.size() - 1}; letters <= form.size() + 1 && letters <= folded.size();
                 ++letters) {
                if (std::max(letters, form.size()) < 6 || !IsShortFormSlip(folded.substr(0, letters), form))
                    continue;
                const Match match{form, 1, letters};
                if (IsBetter(match, best)) best = match;
            }
        }
    }
    if (best) return best;
    // Last, a short form with one letter written for another, with more
    // run in that does not go on as a word ("-wallltpin7391", "-rpcpvHorse",
    // "-waqletpin 7391"): the more may be the secret. Going on in small
    // letters it is an ordinary option's name ("-rpcport=1" of "rpcpw").
    for (const std::string_view prefix : SHORT_FORM_PREFIXES) {
        if (prefix.empty()) continue;
        for (const std::string_view word : SHORT_FORM_WORDS) {
            const std::string form{std::string{prefix} + std::string{word}};
            if (form.size() < 5 || folded.size() <= form.size()) continue;
            if (EditDistance(folded.substr(0, form.size()), form) != 1) continue;
            const size_t end{name.ends[from + form.size() - 1]};
            if (end < typed.size() && typed[end] >= 'a' && typed[end] <= 'z') continue;
            const Match match{form, 1, form.size(), /*substituted=*/true};
            if (IsBetter(match, best)) best = match;
        }
    }
    return best;
}

/** The reading of the whole of `folded` (from `from`) as a slip of a secret
 *  option's name (or one of its words), as BestMatch reads a start: a name
 *  written before its "=" ends there, so what it holds is all name, and a
 *  slip of it ("rpcpasswrd", "walletpasswrd") is that slip, not a shorter
 *  word ("rpcpass") with the rest of the slip taken for a value run in. */
std::optional<Match> WholeNameSlip(const FoldedName& name, size_t from)
{
    const std::string_view folded{std::string_view{name.folded}.substr(from)};
    std::optional<Match> best;
    for (const std::string_view option : SECRET_OPTION_NAMES) {
        const size_t edits{EditDistance(folded, option)};
        if (edits > SlipEditsAllowed(option.size())) continue;
        const Match match{std::string{option}, edits, folded.size()};
        if (IsBetter(match, best)) best = match;
    }
    for (const std::string_view prefix : SHORT_FORM_PREFIXES) {
        for (const std::string_view word : SHORT_FORM_WORDS) {
            const std::string form{std::string{prefix} + std::string{word}};
            const bool exact{folded == form};
            // A short word's slip as BestMatch reads one: not below six
            // letters, which one edit turns into many ordinary words.
            if (!exact && (prefix.empty() || std::max(folded.size(), form.size()) < 6 ||
                           !IsShortFormSlip(folded, form))) {
                continue;
            }
            const Match match{form, exact ? size_t{0} : size_t{1}, folded.size()};
            if (IsBetter(match, best)) best = match;
        }
    }
    return best;
}

//! The characters a word's start may hold before its dash and that are read
//! as nothing there: blanks, quotes, a backslash and "=" a paste or a
//! script leaves, and the marks and invisible characters an editor puts.
bool IsSkippedLead(std::string_view character)
{
    static constexpr std::array<std::string_view, 16> OTHERS{" ", "\t", "\r", "\n", "'", "\"", "`", "\\", "=",
                                                             // Typographic quotes: ‘ ’ “ ” « ».
                                                             "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C",
                                                             "\xE2\x80\x9D", "\xC2\xAB", "\xC2\xBB",
                                                             // The soft hyphen, which is not seen.
                                                             "\xC2\xAD"};
    if (std::find(OTHERS.begin(), OTHERS.end(), character) != OTHERS.end()) return true;
    if (character.size() == 1) return false;
    // Other blanks read as a blank; invisible characters read as nothing.
    const std::string ascii{AsciiForms(character)};
    return ascii.empty() || ascii == " ";
}

//! Whether a character reads as the "-" of an option: "-", the fullwidth
//! and small forms, and the other dashes and minus signs a keyboard or an
//! editor's replacement types for it ("\u2013" for "--").
bool IsDashLike(std::string_view character)
{
    static constexpr std::array<std::string_view, 21> DASHES{"-",
                                                             "\xD6\x8A",      // U+058A
                                                             "\xD6\xBE",      // U+05BE
                                                             "\xE1\x90\x80",  // U+1400
                                                             "\xE1\xA0\x86",  // U+1806
                                                             "\xE2\x80\x90",  // U+2010
                                                             "\xE2\x80\x91",  // U+2011
                                                             "\xE2\x80\x92",  // U+2012
                                                             "\xE2\x80\x93",  // U+2013
                                                             "\xE2\x80\x94",  // U+2014
                                                             "\xE2\x80\x95",  // U+2015
                                                             "\xE2\x81\x83",  // U+2043
                                                             "\xE2\x81\xBB",  // U+207B
                                                             "\xE2\x82\x8B",  // U+208B
                                                             "\xE2\x88\x92",  // U+2212
                                                             "\xE2\x9E\x96",  // U+2796
                                                             "\xE2\xB8\xBA",  // U+2E3A
                                                             "\xE2\xB8\xBB",  // U+2E3B
                                                             "\xEF\xB9\x98",  // U+FE58
                                                             "\xEF\xB9\xA3",  // U+FE63
                                                             "\xEF\xBC\x8D"}; // U+FF0D
    return std::find(DASHES.begin(), DASHES.end(), character) != DASHES.end();
}

//! Whether a character reads as "/", which a user of another system writes
//! for an option's "-".
bool IsSlashLike(std::string_view character)
{
    return character == "/" || character == "\xE2\x81\x84" || character == "\xE2\x88\x95" ||
           character == "\xEF\xBC\x8F";
}

std::string_view CharacterAt(std::string_view word, size_t at)
{
    return word.substr(at,
                       std::min(Utf8SequenceSize(static_cast<unsigned char>(word[at])), word.size() - at));
}

//! The chain names a section or an option's prefix is written with: an
//! option given as "-regtest.rpcpassword" is the same option to a reader.
constexpr std::array<std::string_view, 5> NETWORK_PREFIXES{"main.", "test.", "testnet4.", "signet.",
                                                           "regtest."};

size_t NetworkPrefixSize(std::string_view typed)
{
    for (const std::string_view prefix : NETWORK_PREFIXES) {
        if (typed.size() > prefix.size() && ToLowerAscii(typed.substr(0, prefix.size())) == prefix)
            return prefix.size();
    }
    return 0;
}

} // namespace

size_t SlipEditsAllowed(size_t length)
{
    if (length <= 4) return 0;
    if (length <= 7) return 1;
    return 2;
}

bool IsNamedSecretSlip(std::string_view name)
{
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return false;
    const std::string folded{ToLowerAscii(name)};
    const auto cannot_hold_run_in{[&](std::string_view form) {
        if (folded.size() + 1 < form.size() || folded.size() > form.size() + 1) return false;
        if (EditDistance(folded, form) > 1) return false;
        if (folded.size() <= form.size()) return true;
        return folded.back() == form.back() && !folded.starts_with(form);
    }};
    if (std::any_of(SECRET_OPTION_NAMES.begin(), SECRET_OPTION_NAMES.end(), cannot_hold_run_in)) return true;
    for (const std::string_view prefix : SHORT_FORM_PREFIXES) {
        for (const std::string_view word : SHORT_FORM_WORDS) {
            const std::string form{std::string{prefix} + std::string{word}};
            // As a short word's slip is read: not below six letters.
            if (form.size() >= 6 && cannot_hold_run_in(form)) return true;
        }
    }
    return false;
}

std::optional<SecretOptionStart> ReadSecretOptionStart(std::string_view word)
{
    // The start is read as a reader sees it: blanks, quotes and invisible
    // characters before it left out, any dash or "/" as "-".
    size_t lead{0};
    while (lead < word.size() && IsSkippedLead(CharacterAt(word, lead)))
        lead += CharacterAt(word, lead).size();
    size_t dashes{lead};
    if (dashes < word.size() && IsSlashLike(CharacterAt(word, dashes))) {
        dashes += CharacterAt(word, dashes).size();
    } else {
        while (dashes < word.size() && IsDashLike(CharacterAt(word, dashes)))
            dashes += CharacterAt(word, dashes).size();
    }
    if (dashes == lead) return std::nullopt;
    // A network's prefix ("-regtest.rpcpassword") names the same option.
    const size_t network{NetworkPrefixSize(word.substr(dashes))};
    const std::string shown_start{std::string{word.substr(lead, dashes - lead)} +
                                  ToLowerAscii(word.substr(dashes, network))};
    dashes += network;
    const std::string_view typed{word.substr(dashes)};
    // A name written with its "=" is read whole first: a slip of a secret
    // option's name there is a slip, named as typed by the callers.
    if (const size_t eq{typed.find('=')}; eq != std::string_view::npos && eq > 0) {
        const FoldedName before{FoldName(typed.substr(0, eq))};
        std::optional<Match> whole;
        bool negated{false};
        for (const size_t from : {size_t{0}, size_t{2}}) {
            if (before.ends.empty() || before.ends.back() != eq) break;
            if (from == 2 && !std::string_view{before.folded}.starts_with("no")) break;
            const std::optional<Match> match{WholeNameSlip(before, from)};
            if (match && IsBetter(*match, whole)) {
                whole = match;
                negated = from == 2;
            }
        }
        if (whole) {
            SecretOptionStart start;
            start.option = whole->option;
            start.shown_name = shown_start + (negated ? "no" : "") + start.option;
            start.name_size = dashes + eq;
            start.exact = whole->edits == 0 && before.plain;
            return start;
        }
    }
    const FoldedName name{FoldName(typed)};
    std::optional<Match> best;
    bool negated{false};
    for (const size_t from : {size_t{0}, size_t{2}}) {
        if (from == 2 && !std::string_view{name.folded}.starts_with("no")) break;
        std::optional<Match> match{BestMatch(name, from, typed)};
        if (!match) continue;
        match->letters += from;
        if (IsBetter(*match, best)) {
            best = match;
            negated = from == 2;
        }
    }
    if (!best) return std::nullopt;
    const size_t name_size{dashes + name.ends[best->letters - 1]};
    // The name alone is the option (or its slip), with nothing run in.
    if (name_size >= word.size()) return std::nullopt;
    SecretOptionStart start;
    start.option = std::string{best->option};
    start.shown_name = shown_start + (negated ? "no" : "") + start.option;
    start.name_size = name_size;
    start.exact = best->edits == 0 && name.plain;
    start.substituted = best->substituted;
    return start;
}

size_t OddNameCharacter(std::string_view name)
{
    const auto in_names{[](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    }};
    const auto odd{std::find_if_not(name.begin(), name.end(), in_names)};
    return odd == name.end() ? std::string_view::npos : static_cast<size_t>(odd - name.begin());
}

size_t NameEndAtBlank(std::string_view name)
{
    for (size_t at{0}; at < name.size();) {
        const std::string_view character{CharacterAt(name, at)};
        if (character.size() == 1) {
            const char c{character.front()};
            if (c == ' ' || c == ':' || (c >= '\t' && c <= '\r')) return at;
        } else if (const std::string ascii{AsciiForms(character)}; ascii == " " || ascii == ":") {
            return at;
        }
        at += character.size();
    }
    return std::string_view::npos;
}

std::string ShownSecretOptionWord(std::string_view word, const SecretOptionStart& start)
{
    return start.shown_name + NameByLength(word.substr(start.name_size));
}
