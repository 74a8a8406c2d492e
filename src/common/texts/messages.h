// The texts that several components show to users about fees, amounts,
// addresses, ports, PSBTs and broadcasts, so that every caller words them the
// same way.
#ifndef ZARNOCK_COMMON_TEXTS_MESSAGES_H
#define ZARNOCK_COMMON_TEXTS_MESSAGES_H

#include <common/texts/types.h>
#include <util/strings/translation.h>

#include <string>
#include <utility>
#include <vector>

//! The description of a fee origin, "Unknown" for any other value.
std::string FeeSourceDescription(FeeRateOrigin origin);

//! Sets `mode` and returns true when `mode_text` names a mode, ASCII letter
//! case ignored; leaves `mode` unchanged otherwise.
bool ParseFeeEstimateMode(const std::string& mode_text, FeeEstimateMode& mode);

//! The modes with their names: "unset", "economical", "conservative".
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeEstimateModeNames();

//! One help line about a mode; `default_info` describes the default.
std::string FeeModeLine(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_info);

//! The mode names in order with `separator` between them.
std::string JoinFeeEstimateModes(const std::string& separator);

//! The help block of the modes: their names, then one line for each.
std::string DescribeFeeEstimateModes(const std::string& default_info);

//! The error for an unknown mode, listing the names in double quotes.
std::string InvalidEstimateModeMessage();

//! Untranslated messages of the broadcast and PSBT errors; a value outside
//! the enumeration stops the program.
bilingual_str TransactionErrorMessage(node::TransactionError error);
bilingual_str PSBTErrorMessage(common::PSBTError error);

//! "%s is set very high!" for an option name with its '-'.
bilingual_str HighAmountWarning(const std::string& option);
//! "Cannot resolve -%s address: '%s'" for an option name without '-'.
bilingual_str ResolveErrorMessage(const std::string& option, const std::string& value);
//! "Invalid port specified in %s: '%s'" for the option as the caller writes it
//! and a value that is a port only, shown through QuoteWord.
bilingual_str InvalidPortErrorMessage(const std::string& option, const std::string& value);
//! The error for a port option (-port, -rpcport) whose value is no port:
//! InvalidPortErrorMessage, followed, for digits alone (0, or a number past
//! 65535), by a line saying that the port is out of range and what the
//! range is.
bilingual_str InvalidPortOptionErrorMessage(const std::string& option, const std::string& value);
//! The same text for a value of a host and a port: the host as given, the
//! text after its last colon and a permission list before an "@" through
//! QuoteWord. A value without a colon is shown as InvalidPortErrorMessage
//! shows it.
bilingual_str InvalidHostPortErrorMessage(const std::string& option, const std::string& value);
//! "Invalid amount for -%s=<amount>: '%s'" for an option name without '-',
//! the value shown through QuoteWord.
bilingual_str InvalidAmountErrorMessage(const std::string& option, const std::string& value);

#endif // ZARNOCK_COMMON_TEXTS_MESSAGES_H
