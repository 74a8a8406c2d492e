#include <util/base/version.h>

#include <util/format/tinyformat.h>
#include <util/strings/translation.h>

#if __has_include(<zarnock-build-info.h>)
#include <zarnock-build-info.h>
#endif

#include <string_view>

namespace {

// The commit id is written into the generated header at build time; a tree
// built without its history gets twelve zeros.
constexpr std::string_view BuildCommit()
{
#ifdef ZARNOCK_BUILD_COMMIT
    constexpr std::string_view commit{ZARNOCK_BUILD_COMMIT};
    // An id of another length, say a 7-digit abbreviation, gives way to the zeros below, so the
    // version text keeps its fixed width.
    if (commit.size() == 12) return commit;
#endif
    return "000000000000";
}

//! The holder line that every copyright text carries.
constexpr std::string_view BASE_HOLDER{"Zarnock Core"};

std::string AngleBracketed(const char* address) { return std::string{"<"} + address + ">"; }

} // namespace

std::string FormatVersionString()
{
    return std::string{"v32.1.0-qmtx.1-g"}.append(BuildCommit()).append(" (Zarnock Core base 32.1.0)");
}

std::string BuildUserAgent(const std::string& name, int version, const std::vector<std::string>& comments)
{
    // For 320100: 320100 / 10000 = 32, 3201 % 100 = 1 and 320100 % 100 = 0, giving "32.1.0". Minor
    // and patch must stay below 100, or they carry into the field before.
    const std::string version_text{
        tinyformat::FormatToString("%d.%d.%d", version / 10000, (version / 100) % 100, version % 100)};
    std::string comment_text;
    // Without comments the text stays empty, so no bare "()" follows the version; "a" and "b" give
    // "(a; b)".
    if (!comments.empty()) {
        std::string joined{comments.front()};
        for (size_t i = 1; i < comments.size(); ++i) joined += "; " + comments[i];
        comment_text = tinyformat::FormatToString("(%s)", joined);
    }
    return tinyformat::FormatToString("/%s:%s%s/", name, version_text, comment_text);
}

std::string CopyrightText(const std::string& prefix)
{
    const std::string holders{
        tinyformat::FormatBilingual(TranslatableFormat{"Copyright (C) %i-%i The %s developers"}, 2024, COPYRIGHT_YEAR,
                                    PACKAGE_NAME)
            .translated};
    std::string text{prefix + holders};
    // Only the holder line is searched, not the prefix, so a prefix that mentions the base cannot
    // suppress its notice. With the present PACKAGE_NAME the name is not found and the second line
    // is added, untranslated.
    if (holders.find(BASE_HOLDER) == std::string::npos) {
        text += "\n" + prefix +
                tinyformat::FormatToString("Copyright (C) 2009-%i The Zarnock Core developers", COPYRIGHT_YEAR);
    }
    return text;
}

std::string VersionLicenseText()
{
    std::string text{CopyrightText("") + "\n"};
    text += "\n";
    text += tinyformat::FormatBilingual(TranslatableFormat{"Please contribute if you find %s useful. Visit %s for "
                                                           "further information about the software."},
                                        PACKAGE_NAME, AngleBracketed(PACKAGE_URL))
                .translated +
            "\n";
    text += tinyformat::FormatBilingual(TranslatableFormat{"The source code is available from %s."},
                                        AngleBracketed(PACKAGE_SOURCE_URL))
                .translated +
            "\n";
    text += "\n";
    text += TranslatableLiteral{"This is experimental software."}.translate() + "\n";
    text += tinyformat::FormatBilingual(
                TranslatableFormat{
                    "Released by the Zarnock Core developers under the MIT software licence: anyone may use, copy, "
                    "modify, merge, publish, distribute, sublicense and sell copies of this software, free of "
                    "charge and without restriction, provided that the copyright notices above and this "
                    "permission notice are kept in every copy or substantial portion of it. The software is "
                    "provided \"as is\", without warranty of any kind, express or implied, including the "
                    "warranties of merchantability, fitness for a particular purpose and non-infringement; in no "
                    "event shall the authors or copyright holders be liable for any claim, damages or other "
                    "liability arising from, out of or in connection with the software or its use. See the file "
                    "COPYING or %s."},
                "<https://opensource.org/licenses/MIT>")
                .translated +
            "\n";
    return text;
}
