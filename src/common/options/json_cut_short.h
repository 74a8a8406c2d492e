// How far a text that is no whole JSON value goes as JSON: a settings file
// that a crash or a full disk cut short is the start of an object, which
// removing mends; a text that stops being JSON before it ends, or goes on
// after its first value, is some other file (a log of JSON lines, notes),
// which removing would destroy.
#ifndef ZARNOCK_COMMON_OPTIONS_JSON_CUT_SHORT_H
#define ZARNOCK_COMMON_OPTIONS_JSON_CUT_SHORT_H

#include <cstddef>
#include <string_view>

namespace common {

struct JsonPrefix
{
    enum class Kind {
        CutShort,    //!< an object whose text ends before it closes, JSON up to its end
        NotJson,     //!< the text stops being JSON at `offset`
        GoesOnAfter, //!< the first value closes, and more text follows at `offset`
    };
    Kind kind;
    size_t offset{0};
};

/** How far `text`, which begins (after white space) with '{', goes as JSON. */
JsonPrefix ScanJsonPrefix(std::string_view text);

} // namespace common

#endif // ZARNOCK_COMMON_OPTIONS_JSON_CUT_SHORT_H
