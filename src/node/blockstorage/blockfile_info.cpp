/*
 * Turns one block file's bookkeeping into a single line of text, without changing the record.
 */
#include <node/blockstorage/blockfile_info.h>

#include <util/format/tinyformat.h>
#include <util/time/time.h>

std::string CBlockFileInfo::ToString() const
{
    // nUndoSize is left out of the text; a fresh record gives blocks=0, size=0, heights=0...0.
    return tinyformat::FormatToString("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)",
                                      nBlocks, nSize, nHeightFirst, nHeightLast,
                                      FormatUtcDate(static_cast<int64_t>(nTimeFirst)),
                                      FormatUtcDate(static_cast<int64_t>(nTimeLast)));
}
