// One entry of the address manager (AddrInfo): a peer address with what the
// manager knows of it, and the entry record of the address manager's file.
#ifndef ZARNOCK_COMMON_NET_ADDRINFO_H
#define ZARNOCK_COMMON_NET_ADDRINFO_H

#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <consensus/serialize/serialize.h>
#include <util/time/time.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

class AddrInfo : public CAddress
{
public:
    /** Last connection attempt; 0 means never. */
    NodeSeconds nLastAttempt{};
    /** Last attempt that increased nTries. */
    NodeSeconds nLastCountedAttempt{};
    /** The peer that announced this address (no port). */
    CNetAddr addrSource;
    /** Last successful connection; 0 means never. */
    NodeSeconds nLastSuccess{};
    /** Attempts counted since the last success. */
    int32_t nTries{0};
    /** Number of new-table slots that hold this entry (0 to 8). */
    int32_t nRefCount{0};
    bool fInTried{false};
    /** Position of the entry in the manager's random order; -1 until placed. */
    int32_t nRndPos{-1};

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress{addr}, addrSource{source} {}

    /**
     * The file record, under CAddress::SerParams in the disk format: the
     * CAddress (with its version word), the source address in the stream's
     * encoding (no port), the last success as signed 64-bit seconds and the
     * attempt count as signed 32 bits. Nothing else is stored.
     */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CAddress&>(*this));
        ::Serialize(s, addrSource);
        ::Serialize(s, static_cast<int64_t>(nLastSuccess.time_since_epoch().count()));
        ::Serialize(s, nTries);
    }

    template<typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CAddress&>(*this));
        ::Unserialize(s, addrSource);
        int64_t last_success;
        ::Unserialize(s, last_success);
        nLastSuccess = NodeSeconds{std::chrono::seconds{last_success}};
        ::Unserialize(s, nTries);
    }
};

#endif // ZARNOCK_COMMON_NET_ADDRINFO_H
