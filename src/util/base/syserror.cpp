/*
 * Puts the system's text for an error number before the number itself; both public functions share
 * one lookup, so equal numbers read alike.
 */
#include <util/base/syserror.h>

#include <compat/errortext.h>
#include <util/format/tinyformat.h>

namespace {

std::string ErrorText(int err)
{
    if (const auto text{compat::ErrorNumberText(err)}) return tinyformat::FormatToString("%s (%d)", *text, err);
    return tinyformat::FormatToString("Unknown error (%d)", err);
}

} // namespace

std::string SystemErrorText(int err) { return ErrorText(err); }

std::string Win32ErrorText(int err) { return ErrorText(err); }
