#include <util/format/tinyformat.h>

#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <ios>
#include <locale>
#include <streambuf>

namespace tinyformat {

namespace {

[[noreturn]] void Fail(const char* what) { throw format_error(what); }

/**
 * The largest width or precision a specification may ask for. The standard
 * library builds the padding and the digits of a number on the stack, so an
 * unbounded field (say "%20000000d") would overflow it; no format of the
 * program needs more than a few hundred columns.
 */
constexpr int MAX_FIELD_SIZE = 65535;

void CheckFieldSize(int size)
{
    if (size > MAX_FIELD_SIZE) Fail("tinyformat: Width or precision out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/**
 * Reads a run of decimal digits and leaves `c` on the first non-digit. A run
 * too large for an int saturates rather than overflowing.
 */
int ReadDigits(const char*& c)
{
    int value = 0;
    for (; IsDigit(*c); ++c) {
        const int digit = *c - '0';
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

int ArgumentInt(const ArgumentRef& arg)
{
    assert(arg.m_value != nullptr);
    assert(arg.m_toIntImpl != nullptr);
    return arg.m_toIntImpl(arg.m_value);
}

/**
 * Writes the literal text from `fmt` up to the next conversion specification
 * (or the end) in runs, "%%" giving one '%'. Returns the position of the '%'
 * that opens the specification, or of the terminating NUL.
 */
const char* WriteLiteralText(std::ostream& out, const char* fmt)
{
    const char* c = fmt;
    while (true) {
        if (*c == '\0') {
            if (c != fmt) out.write(fmt, c - fmt);
            return c;
        }
        if (*c == '%') {
            if (c != fmt) out.write(fmt, c - fmt);
            if (c[1] != '%') return c;
            // The second '%' starts the next run.
            fmt = ++c;
        }
        ++c;
    }
}

/**
 * Reads a width or precision field at `c`: digits, or '*' taking an
 * argument ('*N$' in positional mode). Returns false, changing nothing, when
 * the field is absent.
 */
bool ReadSpecNumber(int& value, const char*& c, bool positionalMode, const ArgumentRef* args, int& argIndex,
                    int count)
{
    if (IsDigit(*c)) {
        value = ReadDigits(c);
        return true;
    }
    if (*c != '*') return false;
    ++c;
    value = 0;
    if (positionalMode) {
        const int pos = ReadDigits(c);
        if (*c != '$') Fail("tinyformat: Non-positional argument used after a positional one");
        if (pos < 1 || pos > count) Fail("tinyformat: Positional argument out of range");
        value = ArgumentInt(args[pos - 1]);
        ++c;
    } else {
        if (argIndex >= count) Fail("tinyformat: Not enough arguments to read variable width or precision");
        value = ArgumentInt(args[argIndex]);
        ++argIndex;
    }
    return true;
}

/**
 * Applies the specification opening at `fmtStart` to the stream's formatting
 * state and returns the position after its conversion character. May move
 * the argument index (a position, or the arguments of '*' fields).
 */
const char* ParseConversionSpec(std::ostream& out, bool& positionalMode, bool& spacePadPositive, int& ntrunc,
                                const char* fmtStart, const ArgumentRef* args, int& argIndex, int count)
{
    assert(*fmtStart == '%');
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
               std::ios::showpoint | std::ios::showpos | std::ios::uppercase | std::ios::boolalpha);

    bool precisionSet = false;
    bool widthSet = false;
    int widthExtra = 0;
    const char* c = fmtStart + 1;

    // A position ("N$"), or a leading width whose first '0' acts as the '0' flag.
    if (IsDigit(*c)) {
        const char first = *c;
        const int value = ReadDigits(c);
        if (*c == '$') {
            if (value < 1 || value > count) Fail("tinyformat: Positional argument out of range");
            argIndex = value - 1;
            ++c;
            positionalMode = true;
        } else if (positionalMode) {
            Fail("tinyformat: Non-positional argument used after a positional one");
        } else {
            if (first == '0') {
                out.fill('0');
                out.setf(std::ios::internal, std::ios::adjustfield);
            }
            if (value != 0) {
                CheckFieldSize(value);
                widthSet = true;
                out.width(value);
            }
        }
    } else if (positionalMode) {
        Fail("tinyformat: Non-positional argument used after a positional one");
    }

    // A nonzero leading width is followed by precision at most, never by flags.
    if (!widthSet) {
        for (;; ++c) {
            if (*c == '#') {
                out.setf(std::ios::showpoint | std::ios::showbase);
            } else if (*c == '0') {
                if ((out.flags() & std::ios::adjustfield) != std::ios::left) {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
            } else if (*c == '-') {
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
            } else if (*c == ' ') {
                if (!(out.flags() & std::ios::showpos)) spacePadPositive = true;
            } else if (*c == '+') {
                out.setf(std::ios::showpos);
                spacePadPositive = false;
                widthExtra = 1;
            } else {
                break;
            }
        }
        int width = 0;
        widthSet = ReadSpecNumber(width, c, positionalMode, args, argIndex, count);
        if (widthSet) {
            if (width < 0) {
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                width = width == INT_MIN ? INT_MAX : -width;
            }
            CheckFieldSize(width);
            out.width(width);
        }
    }

    if (*c == '.') {
        ++c;
        int precision = 0; // a bare '.' means precision 0
        ReadSpecNumber(precision, c, positionalMode, args, argIndex, count);
        if (precision >= 0) {
            CheckFieldSize(precision);
            out.precision(precision);
            precisionSet = true;
        }
        // A negative precision (only through '*') counts as absent.
    }

    // Length modifiers carry no meaning: the argument's type decides.
    while (*c == 'l' || *c == 'h' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't')
        ++c;

    bool intConversion = false;
    switch (*c) {
    case 'u':
    case 'd':
    case 'i':
        out.setf(std::ios::dec, std::ios::basefield);
        intConversion = true;
        break;
    case 'o':
        out.setf(std::ios::oct, std::ios::basefield);
        intConversion = true;
        break;
    case 'X':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'x':
    case 'p':
        out.setf(std::ios::hex, std::ios::basefield);
        intConversion = true;
        break;
    case 'E':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'F':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'A':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'a':
        out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
        break;
    case 'G':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'g':
        out.setf(std::ios::dec, std::ios::basefield);
        out.unsetf(std::ios::floatfield);
        break;
    case 's':
        if (precisionSet) ntrunc = static_cast<int>(out.precision());
        out.setf(std::ios::boolalpha);
        break;
    case 'c':
        // The writers look at the character themselves.
        break;
    case 'n':
        Fail("tinyformat: %n conversion spec not supported");
    case '\0':
        Fail("tinyformat: Conversion spec incorrectly terminated by end of string");
    default:
        break;
    }

    // An integer precision is a minimum digit count, made by zero fill.
    if (intConversion && precisionSet && !widthSet) {
        out.width(out.precision() + widthExtra);
        out.setf(std::ios::internal, std::ios::adjustfield);
        out.fill('0');
    }
    return c + 1;
}

} // namespace

void FormatToStream(std::ostream& out, const char* fmt, const ArgumentRef* args, int count)
{
    const std::streamsize origWidth = out.width();
    const std::streamsize origPrecision = out.precision();
    const std::ios::fmtflags origFlags = out.flags();
    const char origFill = out.fill();

    int argIndex = 0;
    bool positionalMode = false;
    while (true) {
        fmt = WriteLiteralText(out, fmt);
        if (*fmt == '\0') {
            if (!positionalMode && argIndex < count) {
                Fail("tinyformat: Not enough conversion specifiers in format string");
            }
            break;
        }
        bool spacePadPositive = false;
        int ntrunc = -1;
        const char* fmtEnd =
            ParseConversionSpec(out, positionalMode, spacePadPositive, ntrunc, fmt, args, argIndex, count);
        // Compared only now: the '*' fields of this specification may have taken arguments.
        if (argIndex >= count) Fail("tinyformat: Too many conversion specifiers in format string");
        const ArgumentRef& arg = args[argIndex];
        assert(arg.m_value != nullptr);
        assert(arg.m_formatImpl != nullptr);
        if (!spacePadPositive) {
            arg.m_formatImpl(out, fmt, fmtEnd, ntrunc, arg.m_value);
        } else {
            // ' ' flag: the stream has no such mode, so write with showpos and
            // turn every '+' into a space.
            std::ostringstream tmp;
            tmp.copyfmt(out);
            tmp.setf(std::ios::showpos);
            arg.m_formatImpl(tmp, fmt, fmtEnd, ntrunc, arg.m_value);
            std::string text = std::move(tmp).str();
            for (char& ch : text) {
                if (ch == '+') ch = ' ';
            }
            out << text;
        }
        if (!positionalMode) ++argIndex;
        fmt = fmtEnd;
    }

    out.width(origWidth);
    out.precision(origPrecision);
    out.flags(origFlags);
    out.fill(origFill);
}

namespace detail {

void ThrowNotConvertibleToInt()
{
    Fail("tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
}

int FloatToInt(double value)
{
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

void WriteCut(std::ostream& out, const std::string& text, int ntrunc)
{
    out.write(text.data(), std::min(text.size(), static_cast<std::size_t>(ntrunc)));
}

void WriteCString(std::ostream& out, char conv, int ntrunc, const char* text)
{
    if (conv == 'p') {
        out << static_cast<const void*>(text);
        return;
    }
    if (text == nullptr) {
        // Nothing to read: the stream goes bad, as the standard insertion of a null text does.
        out.setstate(std::ios::badbit);
        return;
    }
    if (ntrunc >= 0) {
        // Counted in place, stopping at the NUL, so a text without one within ntrunc is never overread.
        std::size_t len = 0;
        while (len < static_cast<std::size_t>(ntrunc) && text[len] != '\0')
            ++len;
        out.write(text, len);
        return;
    }
    out << text;
}

void WriteText(std::ostream& out, int ntrunc, std::string_view text)
{
    if (ntrunc >= 0) {
        out.write(text.data(), std::min(text.size(), static_cast<std::size_t>(ntrunc)));
        return;
    }
    out << text;
}

void WriteCharacter(std::ostream& out, char conv, int code)
{
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        out << code;
        return;
    default:
        out << static_cast<char>(code);
    }
}

namespace {

/** A stream buffer that appends everything to a string. */
class StringAppendBuf final : public std::streambuf
{
public:
    std::string m_text;

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        m_text.push_back(traits_type::to_char_type(ch));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        m_text.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

/**
 * Building a string stream costs more than formatting a typical log line, so
 * each thread keeps one output stream over a scratch string and brings it
 * back to the state of a new stream before every use. Only the buffer
 * differs: the text is produced by the same standard stream output.
 */
struct ThreadStream
{
    StringAppendBuf m_buf;
    std::ostream m_out{&m_buf};
    bool m_in_use{false};
    ~ThreadStream();
};

// Trivially destructible, so it can still be read while the thread's other
// objects are torn down, after ThreadStream is gone.
thread_local bool t_thread_stream_gone{false};

ThreadStream::~ThreadStream() { t_thread_stream_gone = true; }

constexpr std::size_t MAX_KEPT_CAPACITY{64 * 1024};

std::string FormatWithNewStream(const char* fmt, const ArgumentRef* args, int count)
{
    std::ostringstream out;
    FormatToStream(out, fmt, args, count);
    return std::move(out).str();
}

} // namespace

std::string FormatToStringImpl(const char* fmt, const ArgumentRef* args, int count)
{
    // A writer that formats (BlockfileCursor does) finds the stream taken and
    // uses a stream of its own, and so does a thread that is exiting.
    if (t_thread_stream_gone) return FormatWithNewStream(fmt, args, count);
    thread_local ThreadStream t_stream;
    if (t_stream.m_in_use) return FormatWithNewStream(fmt, args, count);

    struct Release
    {
        ThreadStream& m_stream;
        ~Release()
        {
            m_stream.m_in_use = false;
            // An unusually long text does not keep its buffer for the thread's life.
            if (m_stream.m_buf.m_text.capacity() > MAX_KEPT_CAPACITY)
                std::string{}.swap(m_stream.m_buf.m_text);
        }
    } release{t_stream};
    t_stream.m_in_use = true;

    std::ostream& out = t_stream.m_out;
    // The state of a newly made stream; a previous call may have left any
    // formatting state, and a null C string a bad stream.
    out.clear();
    out.flags(std::ios::skipws | std::ios::dec);
    out.width(0);
    out.precision(6);
    out.fill(' ');
    // Keep the locale of a new stream even if the global one was replaced.
    if (std::locale loc; out.getloc() != loc) out.imbue(loc);
    t_stream.m_buf.m_text.clear();

    FormatToStream(out, fmt, args, count);
    return t_stream.m_buf.m_text;
}

} // namespace detail

#define ZARNOCK_TINYFORMAT_INSTANTIATE(T)                                                                    \
    template void WriteArgument<T>(std::ostream&, const char*, const char*, int, const void*);               \
    template int ArgumentToInt<T>(const void*);
ZARNOCK_TINYFORMAT_ARGUMENT_TYPES(ZARNOCK_TINYFORMAT_INSTANTIATE)
#undef ZARNOCK_TINYFORMAT_INSTANTIATE

} // namespace tinyformat
