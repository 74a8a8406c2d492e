// printf-style formatting with type-safe arguments.
//
// One driver, `tinyformat::FormatToStream(out, fmt, args, count)`, copies the
// literal text of a format onto a stream and turns each conversion
// specification into the stream's formatting state (width, precision, fill,
// flags). It then hands the argument to the writer of its type, which writes
// the value with the stream's ordinary formatted output. The conversion
// character is only a hint (base, notation, case, 'c', 'p', truncation); the
// argument's own type decides how it is written. "%n" is refused.
//
// Every bad format throws `tinyformat::format_error`; nothing else is
// reported and nothing is caught here. A width or precision above 65535 is a
// bad format: the standard stream would build such a field on the stack.
//
// Front ends:
//   tinyformat::FormatToString(fmt, args...)      -> std::string
//   tinyformat::FormatToStream(out, fmt, args...) -> onto the caller's stream
//   tinyformat::FormatBilingual(tfmt, args...)    -> bilingual_str

#ifndef ZARNOCK_UTIL_FORMAT_TINYFORMAT_H
#define ZARNOCK_UTIL_FORMAT_TINYFORMAT_H

#include <util/strings/translation.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tinyformat {

/** The one exception of every formatting error; messages begin with "tinyformat: ". */
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

/**
 * One type-erased argument. `m_value` borrows the caller's object for the
 * length of one call; the two functions are shared by every argument of the
 * same type.
 */
struct ArgumentRef
{
    /** Writes `value` under the specification [fmtBegin, fmtEnd); ntrunc < 0 means no truncation. */
    using FormatFn = void (*)(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc,
                              const void* value);
    /** Gives the value as an int for a '*' width or precision, or throws format_error. */
    using ToIntFn = int (*)(const void* value);

    const void* m_value;
    FormatFn m_formatImpl;
    ToIntFn m_toIntImpl;
};

/**
 * The format driver. Writes `fmt` (NUL-terminated, never null) with the
 * `count` arguments at `args` (null when count is 0) onto `out`.
 *
 * On normal return the stream's width, precision, flags and fill are as they
 * were on entry. On format_error the text written so far stays in the stream
 * and its formatting state is left as the failing specification set it.
 * Exceptions of writers and of the stream pass through unchanged.
 */
void FormatToStream(std::ostream& out, const char* fmt, const ArgumentRef* args, int count);

namespace detail {

/** Stands for every character array (string literals): the writer reads m_value as `const char*`. */
struct CharArray;

template<typename T> struct ArgumentType
{
    using type = T;
};
template<std::size_t N> struct ArgumentType<char[N]>
{
    using type = CharArray;
};

template<typename T> struct IsAtomic : std::false_type
{
};
template<typename T> struct IsAtomic<std::atomic<T>> : std::true_type
{
};

template<typename T>
inline constexpr bool IsCharacterType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

[[noreturn]] void ThrowNotConvertibleToInt();

/** Truncates toward zero; values outside the int range saturate, NaN gives 0. */
int FloatToInt(double value);

// Writers shared by several argument types; `conv` is the conversion character.
void WriteCString(std::ostream& out, char conv, int ntrunc, const char* text);
void WriteText(std::ostream& out, int ntrunc, std::string_view text);
void WriteCharacter(std::ostream& out, char conv, int code);

/** Writes the first min(ntrunc, length) bytes of `text`, unformatted. */
void WriteCut(std::ostream& out, const std::string& text, int ntrunc);

} // namespace detail

/**
 * "%s" with a precision for types without a cheaper way: the value's text in
 * a default-constructed stream (none of the specification's settings reach
 * it), of which at most `ntrunc` bytes are written, unformatted.
 */
template<typename T> void WriteTruncated(std::ostream& out, const T& value, int ntrunc)
{
    std::ostringstream tmp;
    tmp << value;
    detail::WriteCut(out, std::move(tmp).str(), ntrunc);
}

namespace detail {

template<typename T> char ToChar(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<char>(FloatToInt(value));
    } else {
        return static_cast<char>(value);
    }
}

/** The rule for every type without a special writer: 'c', then 'p', then truncation, then operator<<. */
template<typename T> void WriteValue(std::ostream& out, char conv, int ntrunc, const T& value)
{
    if constexpr (std::is_convertible_v<const T&, char>) {
        if (conv == 'c') {
            out << ToChar(value);
            return;
        }
    }
    if constexpr (std::is_convertible_v<const T&, const void*>) {
        if (conv == 'p') {
            out << static_cast<const void*>(value);
            return;
        }
    }
    if (ntrunc >= 0) {
        WriteTruncated(out, value, ntrunc);
        return;
    }
    out << value;
}

template<typename T> int ToInt(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return FloatToInt(value);
    } else if constexpr (std::is_convertible_v<const T&, int>) {
        return static_cast<int>(value);
    } else {
        ThrowNotConvertibleToInt();
    }
}

} // namespace detail

/** The writer of argument type T (the `m_formatImpl` of its records). */
template<typename T>
void WriteArgument(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc, const void* value)
{
    (void)fmtBegin;
    const char conv = fmtEnd[-1];
    if constexpr (std::is_same_v<T, detail::CharArray>) {
        detail::WriteCString(out, conv, ntrunc, static_cast<const char*>(value));
    } else {
        const T& v = *static_cast<const T*>(value);
        if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
            detail::WriteCString(out, conv, ntrunc, v);
        } else if constexpr (detail::IsCharacterType<T>) {
            detail::WriteCharacter(out, conv, static_cast<int>(v));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            detail::WriteText(out, ntrunc, v);
        } else if constexpr (std::is_same_v<T, TranslatableLiteral>) {
            detail::WriteText(out, ntrunc, v.translate());
        } else if constexpr (detail::IsAtomic<T>::value) {
            detail::WriteValue(out, conv, ntrunc, v.load());
        } else {
            detail::WriteValue(out, conv, ntrunc, v);
        }
    }
}

/** The integer converter of argument type T (the `m_toIntImpl` of its records). */
template<typename T> int ArgumentToInt(const void* value)
{
    if constexpr (std::is_same_v<T, detail::CharArray>) {
        detail::ThrowNotConvertibleToInt();
    } else if constexpr (detail::IsAtomic<T>::value) {
        return detail::ToInt(static_cast<const T*>(value)->load());
    } else {
        return detail::ToInt(*static_cast<const T*>(value));
    }
}

/** The record of one argument; reads nothing of the value. */
template<typename T> ArgumentRef MakeArgumentRef(const T& value)
{
    using Kind = typename detail::ArgumentType<T>::type;
    return ArgumentRef{static_cast<const void*>(&value), &WriteArgument<Kind>, &ArgumentToInt<Kind>};
}

// The common argument types get their writer and converter once, in tinyformat.cpp.
#define ZARNOCK_TINYFORMAT_ARGUMENT_TYPES(X)                                                                 \
    X(bool)                                                                                                  \
    X(char)                                                                                                  \
    X(signed char)                                                                                           \
    X(unsigned char)                                                                                         \
    X(short)                                                                                                 \
    X(unsigned short)                                                                                        \
    X(int)                                                                                                   \
    X(unsigned int)                                                                                          \
    X(long)                                                                                                  \
    X(unsigned long)                                                                                         \
    X(long long)                                                                                             \
    X(unsigned long long)                                                                                    \
    X(float)                                                                                                 \
    X(double)                                                                                                \
    X(const char*)                                                                                           \
    X(char*)                                                                                                 \
    X(detail::CharArray)                                                                                     \
    X(std::string)                                                                                           \
    X(std::string_view)                                                                                      \
    X(TranslatableLiteral)

#define ZARNOCK_TINYFORMAT_EXTERN(T)                                                                         \
    extern template void WriteArgument<T>(std::ostream&, const char*, const char*, int, const void*);        \
    extern template int ArgumentToInt<T>(const void*);
ZARNOCK_TINYFORMAT_ARGUMENT_TYPES(ZARNOCK_TINYFORMAT_EXTERN)
#undef ZARNOCK_TINYFORMAT_EXTERN

namespace detail {
/** Formats into a string through the driver; the whole text or an exception. */
std::string FormatToStringImpl(const char* fmt, const ArgumentRef* args, int count);
} // namespace detail

/** Formats into a new string. Throws format_error for a format that does not fit its arguments. */
template<typename... Args> std::string FormatToString(const char* fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return detail::FormatToStringImpl(fmt, nullptr, 0);
    } else {
        const ArgumentRef list[] = {MakeArgumentRef(args)...};
        return detail::FormatToStringImpl(fmt, list, static_cast<int>(sizeof...(Args)));
    }
}

namespace detail {
/** True for (list, count) arguments, which belong to the driver rather than the typed front end. */
template<typename... Args> struct IsArgumentList : std::false_type
{
};
template<typename List, typename Count>
struct IsArgumentList<List, Count>
    : std::bool_constant<std::is_convertible_v<const List&, const ArgumentRef*> && std::is_integral_v<Count>>
{
};
} // namespace detail

/**
 * Formats onto the caller's stream. What the stream held before stays; on an
 * error, the part already written stays as well.
 */
template<typename... Args>
requires(!detail::IsArgumentList<Args...>::value) void FormatToStream(std::ostream& out, const char* fmt,
                                                                      const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        FormatToStream(out, fmt, static_cast<const ArgumentRef*>(nullptr), 0);
    } else {
        const ArgumentRef list[] = {MakeArgumentRef(args)...};
        FormatToStream(out, fmt, static_cast<const ArgumentRef*>(list), static_cast<int>(sizeof...(Args)));
    }
}

} // namespace tinyformat

/**
 * The format of a two-language message: `format_text` formats `untranslated`,
 * the translation of `literal` formats `translated`. Both are built from one
 * source literal.
 */
struct TranslatableFormat
{
    const char* format_text;
    TranslatableLiteral literal;

    constexpr explicit TranslatableFormat(const char* text,
                                          const TranslationFunction* fn = &g_translation_function)
        : format_text{text}, literal{text, fn}
    {}
};

namespace tinyformat {
namespace detail {
template<typename T> const T& UntranslatedArg(const T& value) { return value; }
inline const std::string& UntranslatedArg(const bilingual_str& value) { return value.untranslated; }

template<typename T> const T& TranslatedArg(const T& value) { return value; }
inline const std::string& TranslatedArg(const bilingual_str& value) { return value.translated; }
} // namespace detail

/**
 * Formats a translatable format: the untranslated format with each
 * argument's untranslated form, then the translated format (the translation
 * function is asked anew on each call) with each argument's translated form.
 * A `bilingual_str` argument gives its matching half; other arguments are the
 * same in both. An error in the untranslated format throws before the
 * translation function is called; no half-built message is returned.
 */
template<typename... Args> bilingual_str FormatBilingual(const TranslatableFormat& fmt, const Args&... args)
{
    bilingual_str result;
    result.untranslated = FormatToString(fmt.format_text, detail::UntranslatedArg(args)...);
    const std::string translated_format = fmt.literal.translate();
    result.translated = FormatToString(translated_format.c_str(), detail::TranslatedArg(args)...);
    return result;
}

} // namespace tinyformat

#endif // ZARNOCK_UTIL_FORMAT_TINYFORMAT_H
