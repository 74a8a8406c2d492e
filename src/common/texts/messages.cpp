#include <common/texts/messages.h>

#include <common/script/quoted_input.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>

#include <array>
#include <map>

namespace {

//! The untranslated message at `index` of a fixed table; an index outside it
//! is a programming error.
template <size_t N>
bilingual_str TableMessage(const std::array<const char*, N>& messages, size_t index)
{
    Assert(index < messages.size());
    return BilingualFromText(messages[index]);
}

} // namespace

std::string FeeSourceDescription(FeeRateOrigin origin)
{
    static const std::map<FeeRateOrigin, std::string> descriptions{
        {FeeRateOrigin::Estimator, "Fee Rate Estimator"},
        {FeeRateOrigin::MempoolMinimum, "Mempool Min Fee"},
        {FeeRateOrigin::UserSpecified, "User Specified Fee"},
        {FeeRateOrigin::Fallback, "Fallback fee"},
        {FeeRateOrigin::RequiredMinimum, "Minimum Required Fee"},
    };
    const auto it{descriptions.find(origin)};
    return it == descriptions.end() ? "Unknown" : it->second;
}

const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeEstimateModeNames()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> names{
        {"unset", FeeEstimateMode::Unset},
        {"economical", FeeEstimateMode::Economical},
        {"conservative", FeeEstimateMode::Conservative},
    };
    return names;
}

bool ParseFeeEstimateMode(const std::string& mode_text, FeeEstimateMode& mode)
{
    const std::string wanted{ToUpperAscii(mode_text)};
    for (const auto& [name, value] : FeeEstimateModeNames()) {
        if (ToUpperAscii(name) == wanted) {
            mode = value;
            return true;
        }
    }
    return false;
}

std::string FeeModeLine(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_info)
{
    switch (mode.second) {
    case FeeEstimateMode::Unset: return tinyformat::FormatToString("%s means no mode set (%s). \n", mode.first, default_info);
    case FeeEstimateMode::Economical:
        return tinyformat::FormatToString("%s mode potentially returns a lower fee rate estimate.\n", mode.first);
    case FeeEstimateMode::Conservative:
        return tinyformat::FormatToString("%s potentially returns a higher fee rate estimate.\n", mode.first);
    }
    Assert(false);
    return {};
}

std::string JoinFeeEstimateModes(const std::string& separator)
{
    std::string joined;
    for (const auto& [name, mode] : FeeEstimateModeNames()) {
        if (!joined.empty()) joined += separator;
        joined += name;
    }
    return joined;
}

std::string DescribeFeeEstimateModes(const std::string& default_info)
{
    std::string lines;
    for (const auto& mode : FeeEstimateModeNames()) lines += FeeModeLine(mode, default_info);
    return tinyformat::FormatToString("%s \n%s", JoinFeeEstimateModes(", "), lines);
}

std::string InvalidEstimateModeMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + JoinFeeEstimateModes("\", \"") + "\"";
}

bilingual_str TransactionErrorMessage(node::TransactionError error)
{
    static constexpr std::array<const char*, 9> messages{
        "No error",
        "Inputs missing or spent",
        "Transaction outputs already in utxo set",
        "Transaction rejected by mempool",
        "Mempool internal error",
        "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
        "Unspendable output exceeds maximum configured by user (maxburnamount)",
        "Transaction rejected due to invalid package",
        "Private broadcast queue is full",
    };
    return TableMessage(messages, static_cast<size_t>(error));
}

bilingual_str PSBTErrorMessage(common::PSBTError error)
{
    static constexpr std::array<const char*, 7> messages{
        "Inputs missing or spent",
        "Specified sighash value does not match value stored in PSBT",
        "External signer not found",
        "External signer failed to sign",
        "Signer does not support PSBT",
        "Input needs additional signatures or other data",
        "The transaction cannot be valid",
    };
    return TableMessage(messages, static_cast<size_t>(error));
}

bilingual_str HighAmountWarning(const std::string& option)
{
    return tinyformat::FormatBilingual(TranslatableFormat{"%s is set very high!"}, option);
}

bilingual_str ResolveErrorMessage(const std::string& option, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslatableFormat{"Cannot resolve -%s address: '%s'"}, option, value);
}

// The values below are the user's text, whatever was pasted into the option
// (a private key too). Each is a number or a word from a known set, so
// QuoteWord shows one of up to MAX_QUOTED_WORD_LENGTH characters in its quotes
// and names a longer one by its length.

bilingual_str InvalidPortErrorMessage(const std::string& option, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslatableFormat{"Invalid port specified in %s: %s"}, option,
                                       QuoteWord(value));
}

bilingual_str InvalidPortOptionErrorMessage(const std::string& option, const std::string& value)
{
    bilingual_str message{InvalidPortErrorMessage(option, value)};
    // Digits alone are a number the user meant as a port: say why it is
    // none, on a line of its own after the message.
    if (IsDigits(value)) {
        message += BilingualFromText("\n");
        message += BilingualFromLiteral(
            TranslatableLiteral{"The port is out of range: a port is a number from 1 to 65535."});
    }
    return message;
}

bilingual_str InvalidHostPortErrorMessage(const std::string& option, const std::string& value)
{
    // The host names the endpoint and reads as given; the port is the text
    // after the last colon, and a permission list ends at an "@" before the
    // host (no host holds one).
    const std::string_view text{value};
    const size_t colon{text.rfind(':')};
    if (colon == std::string_view::npos) return InvalidPortErrorMessage(option, value);
    const size_t at{text.substr(0, colon).rfind('@')};
    const size_t host_start{at == std::string_view::npos ? 0 : at + 1};
    // The permissions and the port are pieces of the value, which may be a
    // key with a stray separator in its middle: they are judged by the
    // whole value's length.
    std::string shown{at == std::string_view::npos
                          ? ""
                          : QuoteWordPiece(text.substr(0, at), text, InputQuotes::Bare) + "@"};
    shown += text.substr(host_start, colon + 1 - host_start);
    shown += QuoteWordPiece(text.substr(colon + 1), text, InputQuotes::Bare);
    return tinyformat::FormatBilingual(TranslatableFormat{"Invalid port specified in %s: '%s'"}, option,
                                       shown);
}

bilingual_str InvalidAmountErrorMessage(const std::string& option, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslatableFormat{"Invalid amount for -%s=<amount>: %s"}, option,
                                       QuoteWord(value));
}
