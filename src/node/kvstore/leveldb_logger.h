// Routes the store's own log messages into the program log.
#ifndef ZARNOCK_NODE_KVSTORE_LEVELDB_LOGGER_H
#define ZARNOCK_NODE_KVSTORE_LEVELDB_LOGGER_H

#include <leveldb/env.h>

#include <cstdarg>
#include <string_view>

class HeldStorePlace;

/** Hands every store message to the logger as one debug line of the leveldb
 *  category. Holds no state, so the store may call it from any thread. */
class CZarnockLevelDBLogger : public leveldb::Logger
{
public:
    CZarnockLevelDBLogger() = default;
    //! Names the store folder of `place` (which must outlive the logger) by
    //! its current path in every message.
    explicit CZarnockLevelDBLogger(const HeldStorePlace* place) : m_place{place} {}

    //! Formats nothing while the leveldb category is off. Messages of up to
    //! 499 bytes are formatted without a heap allocation; longer ones up to
    //! 29999 bytes, beyond which the text is cut. One final line feed is
    //! dropped.
    void Logv(const char* format, std::va_list ap) override;

private:
    void LogText(std::string_view text) const;

    const HeldStorePlace* m_place{nullptr};
};

#endif // ZARNOCK_NODE_KVSTORE_LEVELDB_LOGGER_H
