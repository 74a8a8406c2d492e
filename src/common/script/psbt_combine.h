// Combining copies of one partially signed transaction: what each copy
// gathered is merged into the first, whose values win wherever both have
// one.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_COMBINE_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_COMBINE_H

#include <common/script/psbt_transaction.h>

#include <optional>
#include <vector>

/** The first PSBT with every following one merged in, in list order; none
 *  when two of them differ in identity or version. The list must not be
 *  empty (assertion). Each input, output and map entry merged counts as a
 *  record for the thread's PSBTRecordCheck, whose check may so end a
 *  merge of millions of records by throwing. */
std::optional<PartiallySignedTransaction>
CombinePSBTList(const std::vector<PartiallySignedTransaction>& psbts);

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_COMBINE_H
