#include <util/strings/translation.h>

#include <stdexcept>
#include <utility>

// Built empty during static initialisation; its zero-initialised state is
// already the empty function, so a unit initialised earlier reads "no
// translation".
TranslationFunction g_translation_function{};

std::string TranslatableLiteral::translate() const
{
    if (lit == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
    if (translate_fn != nullptr && *translate_fn) return (*translate_fn)(lit);
    return std::string{lit};
}

TranslatableLiteral::operator bilingual_str() const { return BilingualFromLiteral(*this); }

bilingual_str BilingualFromLiteral(const TranslatableLiteral& literal)
{
    if (literal.lit == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
    bilingual_str result;
    result.untranslated = literal.lit;
    result.translated = literal.translate();
    return result;
}

bilingual_str BilingualFromText(std::string text)
{
    bilingual_str result;
    result.translated = text;
    result.untranslated = std::move(text);
    return result;
}

bilingual_str BilingualConcat(const bilingual_str& lhs, const TranslatableLiteral& rhs)
{
    const bilingual_str tail = BilingualFromLiteral(rhs);
    bilingual_str result = lhs;
    result += tail;
    return result;
}

bilingual_str BilingualConcat(const TranslatableLiteral& lhs, const bilingual_str& rhs)
{
    bilingual_str result = BilingualFromLiteral(lhs);
    result += rhs;
    return result;
}
