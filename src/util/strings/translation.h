// Translatable user-facing messages.
//
// A message meant for a user is kept twice: as written in the sources (what
// logs, the console and RPC replies show) and in the user's language. The
// node registers no translation, so both halves are normally equal.

#ifndef ZARNOCK_UTIL_STRINGS_TRANSLATION_H
#define ZARNOCK_UTIL_STRINGS_TRANSLATION_H

#include <functional>
#include <string>

/** Maps the characters of a source literal to their translation. */
using TranslationFunction = std::function<std::string(const char*)>;

/**
 * The process-wide translation hook. Constructed empty before `main` runs; a
 * front end with translations sets it before any message is built and no one
 * changes it afterwards, so readers need no lock.
 */
extern TranslationFunction g_translation_function;

/** A message in two languages. Both fields are always present. */
struct bilingual_str
{
    std::string untranslated;
    std::string translated;

    /** Appends each half of `other` to the matching half of this message. */
    bilingual_str& operator+=(const bilingual_str& other)
    {
        untranslated += other.untranslated;
        translated += other.translated;
        return *this;
    }

    bool empty() const { return untranslated.empty(); }

    void clear()
    {
        untranslated.clear();
        translated.clear();
    }

    bool operator==(const bilingual_str&) const = default;
};

/**
 * What a translatable source literal becomes: its characters (static
 * lifetime, never null) and the translation function that applies to it.
 */
struct TranslatableLiteral
{
    const char* lit;
    const TranslationFunction* translate_fn;

    constexpr explicit TranslatableLiteral(const char* text,
                                           const TranslationFunction* fn = &g_translation_function)
        : lit{text}, translate_fn{fn}
    {}

    /**
     * The translated text: the function's result when the function pointer is
     * set and the function is non-empty, otherwise the literal's own text.
     * The function is called anew on every use.
     */
    std::string translate() const;

    /** Converts to the translated text (as `translate`). */
    operator std::string() const { return translate(); }

    /** Converts to a two-language message (as `BilingualFromLiteral`). */
    operator bilingual_str() const;
};

/**
 * Builds a message from a literal: `untranslated` is the literal's text,
 * `translated` its translation (or a copy of the text without a translation).
 * The translation function runs once, now. Throws std::logic_error for a null
 * text; an exception of the translation function passes to the caller.
 */
bilingual_str BilingualFromLiteral(const TranslatableLiteral& literal);

/** Builds a message from a text that is never translated: both halves are copies. */
bilingual_str BilingualFromText(std::string text);

/**
 * Joins a message and a literal half by half in the order of the operands.
 * The literal is turned into a message first, as `BilingualFromLiteral` does.
 * Throws std::length_error when a half would exceed the largest string size.
 */
bilingual_str BilingualConcat(const bilingual_str& lhs, const TranslatableLiteral& rhs);
bilingual_str BilingualConcat(const TranslatableLiteral& lhs, const bilingual_str& rhs);

#endif // ZARNOCK_UTIL_STRINGS_TRANSLATION_H
