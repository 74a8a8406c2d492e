// Records of block storage that are written into log lines.

#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSTORAGE_TYPES_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSTORAGE_TYPES_H

#include <util/format/tinyformat.h>

#include <ios>
#include <ostream>

namespace node {

/**
 * Which kind of chainstate a block file serves. The underlying type is fixed
 * so that a value read from outside the two members is still a valid value.
 */
enum BlockfileType : int {
    NORMAL = 0,
    ASSUMED = 1,
};

/** Where the next block of one kind goes: the file number and the height of its undo data. */
struct BlockfileCursor
{
    int file_num{0};
    int undo_height{0};
};

/**
 * Writes "normal" or "assumed" (formatted: width and fill apply). Any other
 * value writes nothing and sets the stream's failbit.
 */
inline std::ostream& StreamBlockfileType(std::ostream& os, BlockfileType type)
{
    switch (type) {
    case NORMAL:
        return os << "normal";
    case ASSUMED:
        return os << "assumed";
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

/** Writes "BlockfileCursor(file_num=N, undo_height=M)" as one formatted string. */
inline std::ostream& StreamBlockfileCursor(std::ostream& os, const BlockfileCursor& cursor)
{
    return os << tinyformat::FormatToString("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num,
                                            cursor.undo_height);
}

inline std::ostream& operator<<(std::ostream& os, BlockfileType type)
{
    return StreamBlockfileType(os, type);
}
inline std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    return StreamBlockfileCursor(os, cursor);
}

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSTORAGE_TYPES_H
