#include <common/rpc/paramconversion.h>

#include <common/rpc/keyplaces.h>
#include <common/rpc/methodparams.h>
#include <common/script/quoted_input.h>
#include <util/format/tinyformat.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/string.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <stdexcept>

namespace {

//! The reader of the JSON library: one value, blanks around it allowed.
std::optional<UniValue> ParseOneValue(std::string_view text)
{
    std::optional<UniValue> value{std::in_place};
    if (!value->parse_json(text)) return std::nullopt;
    return value;
}

} // namespace

namespace {

//! The rows of one method. They are adjacent in the table, so the first
//! match within them is the first match in the whole table.
std::span<const ParamConversionRule> MethodRules(std::string_view method)
{
    const auto& rules{g_param_conversion_rules};
    const auto same{[&](const ParamConversionRule& rule) {
        return rule.m_method.size() == method.size() && rule.m_method == method;
    }};
    const auto first{std::find_if(rules.begin(), rules.end(), same)};
    const auto last{std::find_if_not(first, rules.end(), same)};
    return {first, last};
}

const ParamConversionRule* RuleAtIndex(std::span<const ParamConversionRule> rules, int index)
{
    for (const auto& rule : rules) {
        if (rule.m_index == index) return &rule;
    }
    return nullptr;
}

const ParamConversionRule* RuleWithName(std::span<const ParamConversionRule> rules, std::string_view name)
{
    for (const auto& rule : rules) {
        if (rule.m_name.size() == name.size() && rule.m_name == name) return &rule;
    }
    return nullptr;
}

//! The letter folded to lower case, for the near-spelling comparison.
char FoldCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

//! The text with its letters folded to lower case.
std::string Folded(std::string_view text)
{
    std::string folded{text};
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
    return folded;
}

//! The readings of a typed text that the checks for a secret judge, each
//! folded to lower case: as typed and, when it differs, with the characters
//! that stand for ASCII ones written as those (AsciiForms: "ｐａｓｓ",
//! "pаss" with a Cyrillic "а"). A word is a secret's when either reading
//! says so, so that nothing refused as typed passes once folded.
std::vector<std::string> Readings(std::string_view text)
{
    std::vector<std::string> readings{Folded(text)};
    if (std::string ascii{Folded(AsciiForms(text))}; ascii != readings.front())
        readings.push_back(std::move(ascii));
    // Tags put between visible letters are unseen: the word reads without
    // them too ("pass" + a tag + "word").
    if (text.find("\xF3\xA0") != std::string_view::npos) {
        if (std::string untagged{Folded(AsciiFormsWithoutTags(text))};
            std::find(readings.begin(), readings.end(), untagged) == readings.end())
            readings.push_back(std::move(untagged));
    }
    return readings;
}

//! How many edits a typed name may be away from a parameter's name to be
//! taken for a slip of that name: a short name has too many neighbours
//! that are meant as they are, so below four letters only a change of case
//! counts.
size_t NearSpellingEdits(std::string_view name)
{
    if (name.size() < 4) return 0;
    if (name.size() < 8) return 1;
    return 2;
}

//! Words a user may write for a passphrase's parameter name.
constexpr std::array<std::string_view, 9> SECRET_WORDS{"password", "passwd",   "pass", "pwd",   "pw",
                                                       "secret",   "passcode", "pin",  "phrase"};

//! Pieces of those words: a name holding one ("wallet_password", "newpass",
//! "passkey", "pincode") means a passphrase as much as the word itself.
constexpr std::array<std::string_view, 4> SECRET_STEMS{"pass", "psw", "secret", "phrase"};
//! Pieces so short that many other words hold them ("spinner").
constexpr std::array<std::string_view, 2> SHORT_SECRET_STEMS{"pw", "pin"};

//! Whether `folded`, a reading of a typed name (Readings), is a word for a
//! passphrase: it holds a piece of
//! one, or is a near spelling of one ("pasword"). `short_pieces` counts the
//! short pieces (SHORT_SECRET_STEMS) anywhere in the name, which many other
//! words hold ("spinner"): only where the method takes a passphrase.
bool IsSecretWordAsRead(const std::string& folded, bool short_pieces)
{
    const auto held{[&](std::string_view stem) { return folded.find(stem) != std::string::npos; }};
    if (std::any_of(SECRET_STEMS.begin(), SECRET_STEMS.end(), held)) return true;
    if (short_pieces && std::any_of(SHORT_SECRET_STEMS.begin(), SHORT_SECRET_STEMS.end(), held)) return true;
    // Elsewhere a short piece counts where it ends the name ("newpw",
    // "walletpin") or begins it before a mark or digit ("pw1", "pin_2"),
    // not inside a word ("spinner", "pinned").
    const auto at_an_end{[&](std::string_view stem) {
        if (folded.ends_with(stem)) return true;
        return folded.starts_with(stem) && folded.size() > stem.size() &&
               !std::isalpha(static_cast<unsigned char>(folded[stem.size()]));
    }};
    if (std::any_of(SHORT_SECRET_STEMS.begin(), SHORT_SECRET_STEMS.end(), at_an_end)) return true;
    return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(), [&](std::string_view word) {
        return EditDistance(folded, word) <= NearSpellingEdits(word);
    });
}

//! Whether the typed `name` is a word for a passphrase, in either of its
//! readings (IsSecretWordAsRead).
bool IsSecretWord(std::string_view name, bool short_pieces = true)
{
    const std::vector<std::string> readings{Readings(name)};
    return std::any_of(readings.begin(), readings.end(),
                       [&](const std::string& folded) { return IsSecretWordAsRead(folded, short_pieces); });
}

//! Pieces of the names of the other secrets a wallet holds (a private key
//! in any of its forms, a seed, its words), which no parameter of a method
//! takes by name (a parameter's own name is matched before): a word named
//! so is a secret given at the wrong place ("hdseed", "wallet_mnemonic",
//! "tprv", "priv_key", "recovery_words").
constexpr std::array<std::string_view, 8> KEY_STEMS{"seed", "mnemonic", "priv",     "prv",
                                                    "wif",  "entropy",  "recovery", "words"};
//! Words that hold "key" and mean something else: every other name holding
//! it ("keys", "rootkey", "key_data") names a key.
constexpr std::array<std::string_view, 7> WORDS_HOLDING_KEY{"monkey", "turkey",  "donkey",  "hockey",
                                                            "jockey", "whiskey", "keyboard"};

//! Whether `folded`, a reading of a typed name (Readings), names a key or a
//! seed.
bool IsKeyWordAsRead(const std::string& folded)
{
    if (std::any_of(KEY_STEMS.begin(), KEY_STEMS.end(),
                    [&](std::string_view stem) { return folded.find(stem) != std::string::npos; })) {
        return true;
    }
    if (folded == "sk") return true;
    if (folded.find("key") == std::string::npos) return false;
    return std::none_of(WORDS_HOLDING_KEY.begin(), WORDS_HOLDING_KEY.end(),
                        [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

//! Whether the typed `name` names a key or a seed, in either of its readings.
bool IsKeyWord(std::string_view name)
{
    const std::vector<std::string> readings{Readings(name)};
    return std::any_of(readings.begin(), readings.end(), IsKeyWordAsRead);
}

//! The ending of the name of every parameter that holds a passphrase.
constexpr std::string_view SECRET_PARAMETER{"passphrase"};

//! Whether the parameter `name` holds a secret: a value at its position is
//! never shown.
bool IsSecretParameter(std::string_view name) { return name.ends_with(SECRET_PARAMETER); }

//! Whether one of the rows names a passphrase: a word of that method may
//! hold it, given at another place by mistake.
bool HasSecretParameter(std::span<const ParamConversionRule> rules)
{
    return std::any_of(rules.begin(), rules.end(),
                       [](const ParamConversionRule& rule) { return IsSecretParameter(rule.m_name); });
}

//! A typed name as an error shows it: a control character (a word read from
//! standard input may hold any byte) is written as \xNN, so that a NUL does
//! not end the error's text at that byte and nothing after it moves the
//! terminal's cursor.
std::string ShownName(std::string_view name)
{
    std::string shown;
    for (const char c : name) {
        const auto byte{static_cast<unsigned char>(c)};
        if (byte < 0x20 || byte == 0x7f) {
            shown += tinyformat::FormatToString("\\x%02x", byte);
        } else {
            shown += c;
        }
    }
    return shown;
}

} // namespace

std::optional<std::string_view> NearParameterName(std::string_view method, std::string_view name,
                                                  std::string_view at_place)
{
    if (name.empty()) return std::nullopt;
    std::optional<std::string_view> nearest;
    size_t nearest_edits{0};
    for (const auto& rule : MethodRules(method)) {
        if (rule.m_name == name) return std::nullopt;
        const size_t edits{EditDistance(name, rule.m_name)};
        if (edits > NearSpellingEdits(rule.m_name)) continue;
        // Of names as near, the one of the place the word was given at
        // ("passphrase=" at the new passphrase's place means that one).
        if (!nearest || edits < nearest_edits || (edits == nearest_edits && rule.m_name == at_place)) {
            nearest = rule.m_name;
            nearest_edits = edits;
        }
    }
    if (nearest) return nearest;
    // Another word for a passphrase is as much a slip of its name: its value
    // is the secret.
    if (!IsSecretWord(name)) return std::nullopt;
    const std::string folded{Folded(AsciiForms(name))};
    std::optional<std::string_view> secret;
    for (const auto& rule : MethodRules(method)) {
        if (!IsSecretParameter(rule.m_name)) continue;
        // Of an old and a new passphrase, the one the name says.
        const std::string_view qualifier{rule.m_name.substr(0, rule.m_name.size() - SECRET_PARAMETER.size())};
        if (!qualifier.empty() && folded.find(qualifier) != std::string::npos) return rule.m_name;
        if (!secret || rule.m_name == at_place) secret = rule.m_name;
    }
    return secret;
}

std::optional<std::string_view> NearMethodName(std::string_view word)
{
    if (word.empty() || FindMethodParameters(word) != nullptr) return std::nullopt;
    for (const MethodParameters& row : g_method_parameters) {
        if (EditDistance(word, row.m_method) <= NearSpellingEdits(row.m_method)) return row.m_method;
    }
    return std::nullopt;
}

const ParamConversionRule* FindConversionRuleByIndex(std::string_view method, int index)
{
    return RuleAtIndex(MethodRules(method), index);
}

const ParamConversionRule* FindConversionRuleByName(std::string_view method, std::string_view name)
{
    return RuleWithName(MethodRules(method), name);
}

UniValue ConvertParamValue(std::string_view text, const ParamConversionRule* rule, bool may_hold_secret)
{
    if (rule == nullptr || rule->m_format == ParamValueFormat::TEXT) return UniValue{std::string{text}};
    if (auto parsed{ParseOneValue(text)}) return std::move(*parsed);
    if (rule->m_format == ParamValueFormat::JSON_OR_TEXT) return UniValue{std::string{text}};
    // A word in the wrong place may be a private key (a key where a list of
    // keys belongs, say), and the client's errors reach screens and logs.
    // A passphrase one place off is as short as a user likes: it is named
    // by its length only.
    if (may_hold_secret) {
        throw std::runtime_error(tinyformat::FormatToString(
            "Error parsing JSON: %s, the value for the parameter \"%s\" (not shown: a word given to a method "
            "that takes a passphrase may be one)",
            NameByLength(text), rule->m_name));
    }
    throw std::runtime_error("Error parsing JSON: " + QuoteInput(text, InputQuotes::Bare));
}

namespace {

//! Whether a reading (Readings) of a piece of a word (letters and digits
//! between other characters) is a word for a passphrase: one of those words or a near spelling, one
//! that begins as they do ("passphrase", "secrets"), or holds a long one
//! ("mypassword"); not a word that merely holds a short piece ("compass").
bool IsSecretPieceAsRead(const std::string& folded)
{
    if (std::any_of(SECRET_STEMS.begin(), SECRET_STEMS.end(),
                    [&](std::string_view stem) { return folded.starts_with(stem); })) {
        return true;
    }
    for (const std::string_view word : {"passphrase", "password", "passwd", "passcode"}) {
        if (folded.find(word) != std::string::npos) return true;
    }
    return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(), [&](std::string_view word) {
        return EditDistance(folded, word) <= NearSpellingEdits(word);
    });
}

//! Whether the piece is a word for a passphrase in either of its readings
//! (a JSON text element is judged whole, wide letters and all).
bool IsSecretPiece(std::string_view piece)
{
    const std::vector<std::string> readings{Readings(piece)};
    return std::any_of(readings.begin(), readings.end(), IsSecretPieceAsRead);
}

//! The pieces of `word`: its runs of ASCII letters and digits, parted by
//! any other byte (a blank, a mark, a line end, any character beyond ASCII:
//! a wide "=" or a look-alike of a blank or a colon).
std::vector<std::string_view> Pieces(std::string_view word)
{
    std::vector<std::string_view> pieces;
    size_t at{0};
    while (at < word.size()) {
        const auto alnum{[](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }};
        const auto begin{std::find_if(word.begin() + at, word.end(), alnum)};
        if (begin == word.end()) break;
        const auto end{std::find_if_not(begin, word.end(), alnum)};
        pieces.emplace_back(word.substr(begin - word.begin(), end - begin));
        at = end - word.begin();
    }
    return pieces;
}

//! Whether the JSON value names a passphrase: a member named for one, or an
//! array whose text element for one has an element after it, at any depth.
bool NamesAPassphrase(const UniValue& value)
{
    if (value.is_object()) {
        const auto keys{value.member_names()};
        if (std::any_of(keys.begin(), keys.end(),
                        [](const std::string& key) { return IsSecretWord(key, /*short_pieces=*/false); })) {
            return true;
        }
    }
    if (!value.is_object() && !value.is_array()) return false;
    const auto values{value.element_values()};
    for (size_t i{0}; i < values.size(); ++i) {
        if (NamesAPassphrase(values[i])) return true;
        if (value.is_array() && values[i].is_string() && i + 1 < values.size() &&
            IsSecretPiece(values[i].get_str()))
            return true;
    }
    return false;
}

//! Whether `word` as typed, at a text place other than a passphrase's, reads
//! as a passphrase given by name without "=": a piece of it is a word for one and
//! something else follows or comes before ("passphrase:…", "passphrase …",
//! "my passphrase …", a wide "=" or a look-alike of a blank), or it is JSON
//! naming one ({"passphrase":…}, ["passphrase", …]).
bool ReadsAsNamedPassphraseAsTyped(std::string_view word)
{
    const std::vector<std::string_view> pieces{Pieces(word)};
    if (pieces.size() >= 2 && std::any_of(pieces.begin(), pieces.end(), IsSecretPiece)) return true;
    const std::optional<UniValue> parsed{ParseOneValue(word)};
    return parsed && NamesAPassphrase(*parsed);
}

//! The marks that part the letters of a word spelled letter by letter
//! ("P-I-N", "p a s s w o r d", "p.a.s.s", "p_w").
constexpr std::string_view SPELLING_MARKS{" -._*/+~|,"};

//! The text with each word spelled letter by letter, single letters parted
//! by one and the same mark ("P-I-N", "p a s s w o r d", "p_w"), written as
//! the word ("PIN", "password", "pw"): a reader reads the word. A mark after
//! the last letter stays ("R.I.P." as "RIP."), and so does every letter
//! that stands beside another letter or digit ("pad 3" as it is).
std::string WithSpelledWordsJoined(std::string_view text)
{
    const auto alnum{
        [&](size_t at) { return at < text.size() && std::isalnum(static_cast<unsigned char>(text[at])); }};
    const auto single_letter{[&](size_t at) {
        return std::isalpha(static_cast<unsigned char>(text[at])) && (at == 0 || !alnum(at - 1)) &&
               !alnum(at + 1);
    }};
    std::string joined;
    joined.reserve(text.size());
    size_t at{0};
    while (at < text.size()) {
        const bool spelled{single_letter(at) && at + 2 < text.size() &&
                           SPELLING_MARKS.find(text[at + 1]) != std::string_view::npos &&
                           single_letter(at + 2)};
        if (!spelled) {
            joined += text[at++];
            continue;
        }
        const char mark{text[at + 1]};
        joined += text[at];
        while (at + 2 < text.size() && text[at + 1] == mark && single_letter(at + 2)) {
            joined += text[at + 2];
            at += 2;
        }
        ++at;
    }
    return joined;
}

//! The readings of a whole word the checks for a passphrase named in it
//! judge: as typed, with its characters that stand for ASCII ones written as
//! those (AsciiForms, and without the tag characters too), with its escapes
//! and markup written as what they stand for (WithoutMarkup: "%3D",
//! "&#61;", "\u003d" as "="), and each of those with its words spelled
//! letter by letter joined ("P-I-N: …" as "PIN: …"). Each reading once.
std::vector<std::string> WordReadings(std::string_view word)
{
    std::vector<std::string> readings;
    const auto add{[&](std::string reading) {
        if (std::find(readings.begin(), readings.end(), reading) == readings.end())
            readings.push_back(std::move(reading));
    }};
    const bool tags{word.find("\xF3\xA0") != std::string_view::npos};
    for (const std::string& source : {std::string{word}, WithoutMarkup(word)}) {
        add(source);
        add(AsciiForms(source));
        if (tags) add(AsciiFormsWithoutTags(source));
    }
    const size_t read{readings.size()};
    for (size_t i{0}; i < read; ++i)
        add(WithSpelledWordsJoined(readings[i]));
    return readings;
}

//! ReadsAsNamedPassphraseAsTyped of any reading of the word (WordReadings):
//! "ｐａｓｓｐｈｒａｓｅ: …", "pаssphrase …" (a Cyrillic "а"),
//! "ｐａｓｓｐｈｒａｓｅ　…" read as "passphrase: …" and "passphrase …",
//! "pa\u0073sword: …" as "password: …", "P-I-N: …" as "PIN: …". A byte of
//! no well-formed character still parts the pieces around it.
bool ReadsAsNamedPassphrase(std::string_view word)
{
    const std::vector<std::string> readings{WordReadings(word)};
    return std::any_of(readings.begin(), readings.end(),
                       [](const std::string& reading) { return ReadsAsNamedPassphraseAsTyped(reading); });
}

/** Refuses `value`, converted for the place of `method` at `position` (-1
 *  for a word given by name) whose parameter is `name` (empty when no row
 *  names it), when it holds a private key and the place takes none: a key
 *  would be stored as it stands (a label, a wallet's or a file's name, a
 *  comment) and logged. A passphrase's place takes any word as the
 *  passphrase. Nothing of the word is shown; naming the parameter is no
 *  way out, as a key is never sent where none belongs. */
void RefusePrivateKeyOutOfPlace(const std::string& method, int position, std::string_view name,
                                const UniValue& value)
{
    if (IsSecretParameter(name) || IsPrivateKeyPlace(method, position, name) ||
        !HoldsPrivateKeyOutOfPlace(method, value)) {
        return;
    }
    const std::string place{!name.empty()
                                ? tinyformat::FormatToString("the place of the parameter \"%s\"", name)
                                : tinyformat::FormatToString("position %d", position + 1)};
    throw std::runtime_error(tinyformat::FormatToString(
        "A word at %s of %s holds a private key, which that place does not take; the word is not shown, and "
        "nothing was sent. A key is never sent as a label, a name, a comment or any other text, not even "
        "with its parameter named (-named %s=<word>): import it into a wallet with importdescriptors (a "
        "descriptor holding it, as the request's \"desc\"), add an extended private key with addhdkey, or "
        "sign with signrawtransactionwithkey or signmessagewithprivkey.",
        place, method, !name.empty() ? std::string{name} : std::string{"<name>"}));
}

//! Whether a value given by name holds more of the call's words run into it
//! (defined below).
bool HoldsCallWords(std::span<const ParamConversionRule> rules, std::string_view value);

} // namespace

bool ReadsAsPassphraseGivenByName(std::string_view word) { return ReadsAsNamedPassphrase(word); }

void RefuseNamedPassphraseAtTextPlace(const std::string& method, std::string_view word, int position)
{
    const auto rules{MethodRules(method)};
    const ParamConversionRule* const at_position{RuleAtIndex(rules, position)};
    // At a passphrase's own place a word is the passphrase as it stands (a
    // sentence, or one read from standard input, may hold anything).
    if (at_position == nullptr || at_position->m_format != ParamValueFormat::TEXT ||
        !HasSecretParameter(rules) || IsSecretParameter(at_position->m_name) ||
        !ReadsAsNamedPassphrase(word)) {
        return;
    }
    std::string names;
    for (const ParamConversionRule& rule : rules) {
        const std::string way{std::string{rule.m_name} + "=<it>"};
        if (IsSecretParameter(rule.m_name) && names.find(way) == std::string::npos)
            names += (names.empty() ? "" : " or ") + way;
    }
    // The way out by name refuses a value that holds a word for a passphrase
    // before an "=" (RefuseCallInNamedValue): such a word cannot be given
    // at all, and the text says so rather than offer a way that fails.
    if (HoldsCallWords(rules, word)) {
        throw std::runtime_error(tinyformat::FormatToString(
            "A word at the place of the parameter \"%s\" of %s reads as a passphrase given by name (a word "
            "for one, then a mark, a blank or a character that stands for one, or JSON naming one); the word "
            "is not shown, and nothing was sent. If it is the passphrase, give it at its own place, as %s "
            "with -named (an \"=\" of the keyboard's own, not a wide one), or on standard input with -stdin. "
            "If it is the %s, it cannot be given as written, by position, by name or on standard input, as "
            "it holds a word for a passphrase before an \"=\": choose another %s.",
            at_position->m_name, method, names, at_position->m_name, at_position->m_name));
    }
    throw std::runtime_error(tinyformat::FormatToString(
        "A word at the place of the parameter \"%s\" of %s reads as a passphrase given by name (a word for "
        "one, then a mark, a blank or a character that stands for one, or JSON naming one); the word is not "
        "shown, and nothing was sent. Give the passphrase at its own place, as %s with -named (an \"=\" of "
        "the keyboard's own, not a wide one), or on standard input with -stdin; to give the word as the %s, "
        "write %s=<word> with -named.",
        at_position->m_name, method, names, at_position->m_name, at_position->m_name));
}

namespace {

//! Whether `word` names a parameter of the method (`rules`) or is a word for
//! a passphrase.
bool NamesParameterOrPassphrase(std::span<const ParamConversionRule> rules, std::string_view word)
{
    return RuleWithName(rules, word) != nullptr || IsSecretWord(word, /*short_pieces=*/false);
}

//! The characters a reader takes for "=" between a name and its value, and
//! ":=": "≔" (colon equals), "⩴", "⩵", "⩶", the small, superscript and
//! subscript equals signs and the modifier letter short equals sign (the
//! wide "＝" is AsciiForms' "=").
constexpr std::array<std::string_view, 10> EQUALS_FORMS{"=",      ":=",     "\u2254", "\u2A74", "\u2A75",
                                                        "\u2A76", "\uFE66", "\u207C", "\u208C", "\uA78A"};

//! Whether the text at `at` of `value` is "=" or a form of it (EQUALS_FORMS).
bool EqualsAt(std::string_view value, size_t at)
{
    const std::string_view rest{value.substr(std::min(at, value.size()))};
    return std::any_of(EQUALS_FORMS.begin(), EQUALS_FORMS.end(),
                       [&](std::string_view form) { return rest.starts_with(form); });
}

//! Words for a passphrase that name nothing else: "pass", "pin", "secret"
//! or "phrase" before ":" are as often a name's own ("Ski pass: 2027").
constexpr std::array<std::string_view, 3> PASSWORD_WORDS{"password", "passwd", "passcode"};

//! Whether `word`, as a reading of it is, is the name of one of the method's
//! parameters (`rules`), a name ending in "passphrase" or a word of
//! PASSWORD_WORDS: what before ":", or a blank and "=", still names a
//! parameter in a named value.
bool NamesParameterOrPassword(std::span<const ParamConversionRule> rules, std::string_view word)
{
    if (RuleWithName(rules, word) != nullptr) return true;
    const std::vector<std::string> readings{Readings(word)};
    return std::any_of(readings.begin(), readings.end(), [](const std::string& folded) {
        return folded.ends_with(SECRET_PARAMETER) ||
               std::find(PASSWORD_WORDS.begin(), PASSWORD_WORDS.end(), folded) != PASSWORD_WORDS.end();
    });
}

//! CallWordsAsRead for one reading of the value: a word begins the value or
//! follows a character no name holds (a blank, a comma, ";", "&", "|", a
//! bracket or a quote); quotes after it are skipped before its mark.
bool CallWordsAsRead(std::span<const ParamConversionRule> rules, std::string_view value)
{
    const auto name_char{[](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }};
    size_t at{0};
    while (at < value.size()) {
        if (at > 0 && name_char(value[at - 1])) {
            ++at;
            continue;
        }
        size_t begin{at};
        while (begin < value.size() && begin - at < 2 && value[begin] == '-')
            ++begin;
        // "-word" or "--word" as an option is written: at the value's start
        // or after a blank or a comma.
        const bool dashed{begin > at && (at == 0 || value[at - 1] == ',' ||
                                         std::isspace(static_cast<unsigned char>(value[at - 1])) != 0)};
        size_t end{begin};
        while (end < value.size() && name_char(value[end]))
            ++end;
        if (end == begin) {
            at = begin + 1;
            continue;
        }
        const std::string_view word{value.substr(begin, end - begin)};
        size_t mark{end};
        while (mark < value.size() && (value[mark] == ' ' || value[mark] == '"' || value[mark] == '\''))
            ++mark;
        const char after{mark < value.size() ? value[mark] : '\0'};
        // Words of a call run together are written as the client reads
        // them: a name, then "=" with no blank. Before a blank and "=", or
        // before ":", a short word for a passphrase is as often the name's
        // own text ("Top secret = party", "Ski pass: 2027"), which this
        // value is the way out for; a parameter's name or "password" there
        // still reads as a parameter.
        const bool blank_before{value.substr(end, mark - end).find(' ') != std::string_view::npos};
        // At the value's start, "Password = reset" is the name's own, as
        // before ":".
        if (EqualsAt(value, mark) && (blank_before ? at > 0 && NamesParameterOrPassword(rules, word)
                                                   : NamesParameterOrPassphrase(rules, word)))
            return true;
        // At the value's start a word before ":" is the name's own: naming
        // the wallet so is the way out the positional refusal gives.
        if (after == ':' && at > 0 && NamesParameterOrPassword(rules, word)) return true;
        if (dashed && NamesParameterOrPassphrase(rules, word)) return true;
        at = end;
    }
    return false;
}

//! Whether `value`, in either of its readings, holds a name of one of the
//! method's parameters (`rules`) or a word for a passphrase followed by "=",
//! the name of one or a word of SECRET_WORDS followed by ":", or such a word
//! written as an option ("--passphrase …"): the rest of a call's words run
//! into one ("a1 passphrase=…", "m3, passphrase=…", "a1;passphrase=…",
//! "a3 password: …", "m4 --passphrase …", "passphrase=…" alone).
bool HoldsCallWords(std::span<const ParamConversionRule> rules, std::string_view value)
{
    // Every reading of the value: a name and its "=" written as escapes
    // ("passphrase%3D…", "passphrase&#61;…", "passphrase\u003d…"), in
    // look-alikes or spelled letter by letter ("p-a-s-s=…") read as typed.
    const std::vector<std::string> readings{WordReadings(value)};
    return std::any_of(readings.begin(), readings.end(),
                       [&](const std::string& reading) { return CallWordsAsRead(rules, reading); });
}

/** Refuses the value of a name=value word whose parameter `rule` takes text
 *  and is not a passphrase's, in a method that takes a passphrase, when it
 *  holds more of the call's words (HoldsCallWords): the words of a call
 *  given as one ("$ARGS" in a script, a line of standard input) would make
 *  the wallet unencrypted and named with the passphrase. A value that
 *  merely begins with such a word ("passphrase 2024") is the way out the
 *  positional refusal names, and is taken. Nothing of the value is shown. */
void RefuseCallInNamedValue(const std::string& method, std::span<const ParamConversionRule> rules,
                            const ParamConversionRule& rule, std::string_view value)
{
    if (rule.m_format != ParamValueFormat::TEXT || !HasSecretParameter(rules) ||
        IsSecretParameter(rule.m_name))
        return;
    if (!HoldsCallWords(rules, value)) return;
    std::string names;
    for (const ParamConversionRule& secret : rules) {
        const std::string way{std::string{secret.m_name} + "=<it>"};
        if (IsSecretParameter(secret.m_name) && names.find(way) == std::string::npos)
            names += (names.empty() ? "" : " or ") + way;
    }
    throw std::runtime_error(tinyformat::FormatToString(
        "The value given by name to the parameter \"%s\" of %s reads as more of the call's parameters run "
        "into it (a parameter's name or a word for a passphrase, then \"=\" or \":\", after a blank or a "
        "comma); the word is "
        "not shown, and nothing was sent. Give each parameter as a word of its own: the passphrase at its "
        "own "
        "place, as %s with -named, or on standard input with -stdin.",
        rule.m_name, method, names));
}

} // namespace

UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& words)
{
    const auto rules{MethodRules(method)};
    UniValue params{UniValue::JARR};
    params.reserve_values(words.size());
    const bool may_hold_secret{HasSecretParameter(rules)};
    for (const auto& word : words) {
        const int position{static_cast<int>(params.size())};
        RefuseNamedPassphraseAtTextPlace(method, word, position);
        const ParamConversionRule* const rule{RuleAtIndex(rules, position)};
        UniValue value{ConvertParamValue(word, rule, may_hold_secret)};
        RefusePrivateKeyOutOfPlace(method, position, rule != nullptr ? rule->m_name : "", value);
        params.append(std::move(value));
    }
    return params;
}

namespace {

//! The refusal of a name=value word whose name is a slip of the parameter
//! name `meant`. In a method that takes a passphrase the word may hold one
//! (given at another place, or with its name mistyped), so nothing of it is
//! shown there; elsewhere the name typed is named.
std::runtime_error SlipRefusal(const std::string& method, std::span<const ParamConversionRule> rules,
                               const ParamConversionRule* at_position, std::string_view name,
                               std::string_view meant)
{
    if (!HasSecretParameter(rules)) {
        return std::runtime_error(tinyformat::FormatToString(
            "\"%s\" is not a parameter of %s (did you mean \"%s\"?); nothing was sent. To pass a word "
            "holding \"=\" whole, give the parameters by position, with -named=0.",
            ShownName(name), method, meant));
    }
    const std::string place{at_position != nullptr ? tinyformat::FormatToString(
                                                         "A word at the place of the parameter \"%s\" of %s",
                                                         at_position->m_name, method)
                                                   : tinyformat::FormatToString("A word of %s", method)};
    const std::string way_out{
        at_position != nullptr && IsSecretParameter(at_position->m_name)
            ? tinyformat::FormatToString(
                  "If it is the passphrase itself, give the parameters by position, with -named=0, or give "
                  "it as "
                  "%s=<passphrase> and every parameter after it by its name too; if it names a parameter, "
                  "write that name as the method has it.",
                  at_position->m_name)
            : std::string{"If it names a parameter, write that name as the method has it; to pass a word "
                          "holding \"=\" whole, give the parameters by position, with -named=0."}};
    return std::runtime_error(tinyformat::FormatToString(
        "%s holds \"=\", and what comes before it is like the parameter name \"%s\"; the word is not shown, "
        "and nothing was sent. %s",
        place, meant, way_out));
}

/** The refusal of a word that would be taken whole at `at_position` while
 *  its name says it holds a secret (`what_comes_before` says which, with
 *  "%s" for the method): a passphrase given to the wrong method
 *  (restorewallet, backupwallet, …), a key or a seed would become a
 *  wallet's name or a file's, written to disk and logs. */
std::runtime_error TakenWholeRefusal(const std::string& method, const ParamConversionRule& at_position,
                                     const char* what_comes_before)
{
    return std::runtime_error(tinyformat::FormatToString(
        "A word at the place of the parameter \"%s\" of %s holds \"=\", and what comes before it %s; the "
        "word "
        "is not shown, and nothing was sent. If it names a parameter, write that name as the method has it; "
        "to "
        "pass a word holding \"=\" whole, give the parameters by position, with -named=0.",
        at_position.m_name, method, tinyformat::FormatToString(what_comes_before, method)));
}

//! Refuses a word that would be taken whole at `at_position` while its name
//! is a word for a secret.
void RefuseSecretTakenWhole(const std::string& method, const ParamConversionRule& at_position,
                            std::string_view name)
{
    if (IsSecretWord(name, /*short_pieces=*/false)) {
        throw TakenWholeRefusal(method, at_position,
                                "is like the parameter name \"passphrase\", which %s does not take");
    }
    if (IsKeyWord(name)) {
        throw TakenWholeRefusal(method, at_position, "names a key or a seed, which %s does not take by name");
    }
}

//! Whether the "=" at `eq` in `word` and all after it are the padding a
//! base64 text ends in, at a place of `rule` that takes one (a signature, a
//! PSBT): no name and value, whatever the letters before it happen to spell.
//! At another text place such a word is judged as any other (a passphrase
//! made as base64, given one place off, would become a wallet's name).
bool EndsInBase64Padding(const ParamConversionRule& rule, std::string_view word, size_t eq)
{
    const bool base64_place{rule.m_name == "psbt" || rule.m_name == "signature"};
    return base64_place && word.find_first_not_of('=', eq) == std::string_view::npos;
}

//! The refusal of a word holding "=" whose name is no parameter of the
//! method, at the place of `at_position` (none: past the method's rows),
//! showing nothing of it. The way out names the parameter of a text place
//! unless `named` has it already (the word is then meant for another); at
//! another place the word is no value of that place's parameter.
std::runtime_error NoSuchParameterRefusal(const std::string& method, const ParamConversionRule* at_position,
                                          const UniValue& named)
{
    const std::string place{at_position != nullptr ? tinyformat::FormatToString(
                                                         "A word at the place of the parameter \"%s\" of %s",
                                                         at_position->m_name, method)
                                                   : tinyformat::FormatToString("A word of %s", method)};
    const bool text_place{at_position != nullptr && at_position->m_format == ParamValueFormat::TEXT &&
                          named.lookup_key(at_position->m_name).is_null()};
    const std::string as_value{text_place
                                   ? tinyformat::FormatToString("write %s=<the word>", at_position->m_name)
                                   : std::string{"give it by the name of the parameter it is for"}};
    // In a method that takes a passphrase the word may be the passphrase
    // given at another place: the way for it is named too.
    std::string passphrase;
    for (const ParamConversionRule& rule : MethodRules(method)) {
        if (!IsSecretParameter(rule.m_name)) continue;
        passphrase += tinyformat::FormatToString("%s%s=<it>", passphrase.empty() ? "" : " or ", rule.m_name);
    }
    if (!passphrase.empty()) passphrase = "; if it is a passphrase, give it as " + passphrase;
    return std::runtime_error(tinyformat::FormatToString(
        "%s holds \"=\", and what comes before it names no parameter of %s; the word is not shown, and "
        "nothing "
        "was sent. If it names a parameter, write that name as the method has it; to give the word as it "
        "stands, %s, or give the parameters by position, with -named=0%s.",
        place, method, as_value, passphrase));
}

//! Refuses a word holding "=" that would be taken whole at the text place
//! `at_position`, other than a passphrase's: whatever comes before the "="
//! (a name, a name with blanks or marks, nothing), it may be a parameter's
//! name mistyped, and a key or seed given after it would be stored whole,
//! in the clear (a label, a wallet's or a file's name, a comment). No list
//! of a secret's names holds every spelling a user may guess, so none is
//! taken; the way to store such a word is to name its parameter.
void RefuseWordTakenWhole(const std::string& method, const ParamConversionRule& at_position,
                          std::string_view name, const UniValue& named)
{
    RefuseSecretTakenWhole(method, at_position, name);
    throw NoSuchParameterRefusal(method, &at_position, named);
}

//! Whether a word's `name` may be sent on as a member: no parameter has a
//! name of other characters than letters, digits and "_" (the node would
//! refuse it, showing it: a path, or a secret's part, up to its "="), and
//! the empty name shows nothing.
bool MaySendAsMember(std::string_view name)
{
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

//! The member name that carries a call's leading positional values: the node
//! takes it in every method, beside the method's own parameters.
constexpr std::string_view POSITIONAL_MEMBER{"args"};

//! Whether the node's method may have a parameter of that name: one of the
//! names its row of the list holds, or the positional values' member. Of a
//! method the list does not know, any name may be one.
bool MayNameAParameter(const std::string& method, std::string_view name)
{
    const MethodParameters* row{FindMethodParameters(method)};
    return row == nullptr || name == POSITIONAL_MEMBER || HasParameterName(*row, name);
}

} // namespace

UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& words,
                            std::optional<size_t> whole_word)
{
    const auto rules{MethodRules(method)};
    const bool may_hold_secret{HasSecretParameter(rules)};
    UniValue named{UniValue::JOBJ};
    UniValue positional{UniValue::JARR};
    for (size_t index{0}; index < words.size(); ++index) {
        const std::string& word{words[index]};
        const int position{static_cast<int>(positional.size())};
        const auto* at_position{RuleAtIndex(rules, position)};
        const std::string_view at_name{at_position != nullptr ? at_position->m_name : ""};
        // Every value but the one taken whole (a passphrase read from
        // standard input) is refused where it holds a key that its place
        // does not take.
        const auto append_positional{[&](UniValue value) {
            if (index != whole_word) RefusePrivateKeyOutOfPlace(method, position, at_name, value);
            positional.append(std::move(value));
        }};
        const size_t eq{word.find('=')};
        if (eq == std::string::npos || index == whole_word) {
            if (index != whole_word) RefuseNamedPassphraseAtTextPlace(method, word, position);
            append_positional(ConvertParamValue(word, at_position, may_hold_secret));
            continue;
        }
        const std::string name{word.substr(0, eq)};
        const std::string value{word.substr(eq + 1)};
        if (const auto* by_name{RuleWithName(rules, name)}) {
            RefuseCallInNamedValue(method, rules, *by_name, value);
            UniValue converted{ConvertParamValue(value, by_name, may_hold_secret)};
            RefusePrivateKeyOutOfPlace(method, -1, name, converted);
            named.set_member(name, std::move(converted));
            continue;
        }
        const bool text_place{at_position != nullptr && at_position->m_format == ParamValueFormat::TEXT};
        // A slip in a parameter's name would otherwise send the whole word
        // on as a value: a passphrase would become a wallet's name, or the
        // wallet's passphrase with the name in front of it. Nothing is sent.
        if (const auto meant{NearParameterName(method, name, at_name)}) {
            throw SlipRefusal(method, rules, at_position, name, *meant);
        }
        // A base64 text's padding is no name and value.
        if (text_place && EndsInBase64Padding(*at_position, word, eq)) {
            append_positional(UniValue{word});
            continue;
        }
        // A word whose name is no parameter may still be a positional value
        // that holds an equals sign: a JSON value with such a string (typed
        // as JSON, with its quotes and brackets), or a passphrase at its own
        // place, which takes it as it stands. At any other text place it is
        // refused.
        if (at_position != nullptr && at_position->m_format == ParamValueFormat::JSON) {
            if (auto parsed{ParseOneValue(word)}) {
                append_positional(std::move(*parsed));
                continue;
            }
        } else if (text_place) {
            if (!IsSecretParameter(at_position->m_name))
                RefuseWordTakenWhole(method, *at_position, name, named);
            // The member that carries the positional values, at a
            // passphrase's place, in any letter case: meant as the name, it
            // would become part of the passphrase.
            if (Folded(name) == "args") throw NoSuchParameterRefusal(method, at_position, named);
            append_positional(UniValue{word});
            continue;
        }
        // Sent on as a member, the word's name would be shown by the node's
        // refusal ("Unknown named parameter ..."): a name the method lacks
        // may be a secret up to its "=" (in a method that takes a
        // passphrase, whose every parameter the table lists, the passphrase
        // given one place off). The list of the methods' parameter names
        // tells such a name before anything is sent; the node would refuse
        // it anyway.
        if (may_hold_secret || !MaySendAsMember(name) || !MayNameAParameter(method, name))
            throw NoSuchParameterRefusal(method, at_position, named);
        RefusePrivateKeyOutOfPlace(method, -1, name, UniValue{value});
        // The whole word too, in a method no list knows (where any name may
        // be a parameter's): a key cut by its "=" into the name and the
        // value would be sent whole.
        if (FindMethodParameters(method) == nullptr && HoldsPrivateKeyOutOfPlace(method, UniValue{word}))
            throw NoSuchParameterRefusal(method, at_position, named);
        named.set_member(name, UniValue{value});
    }
    // Appended without looking for an explicit "args" member: the server
    // decides what two of them mean.
    if (!positional.empty()) named.append_pair("args", std::move(positional));
    return named;
}
