#include <common/options/secret_option_words.h>

#include <common/script/quoted_input.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/string.h>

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
    return best;
}

} // namespace

size_t SlipEditsAllowed(size_t length)
{
    if (length <= 4) return 0;
    if (length <= 7) return 1;
    return 2;
}

std::optional<SecretOptionStart> ReadSecretOptionStart(std::string_view word)
{
    size_t dashes{0};
    if (word.starts_with('/')) {
        dashes = 1;
    } else {
        while (dashes < word.size() && word[dashes] == '-')
            ++dashes;
    }
    if (dashes == 0) return std::nullopt;
    const std::string_view typed{word.substr(dashes)};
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
    start.shown_name = std::string{word.substr(0, dashes)} + (negated ? "no" : "") + start.option;
    start.name_size = name_size;
    start.exact = best->edits == 0 && name.plain;
    return start;
}

std::string ShownSecretOptionWord(std::string_view word, const SecretOptionStart& start)
{
    return start.shown_name + NameByLength(word.substr(start.name_size));
}
