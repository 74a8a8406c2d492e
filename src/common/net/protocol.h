// The peer address record (CAddress): a service with the time it was last
// seen and the service bits it advertised, in its network and disk formats.
//
// The parameter CAddress::SerParams chooses the address encoding (legacy or
// VIP155) and the format: the network format of "addr"/"addrv2" entries, or
// the disk format of the address manager's and anchors files, whose records
// begin with a version word that names the encoding that follows.
#ifndef ZARNOCK_COMMON_NET_PROTOCOL_H
#define ZARNOCK_COMMON_NET_PROTOCOL_H

#include <common/net/netaddress.h>
#include <common/net/service_flags.h>
#include <consensus/serialize/serialize.h>
#include <util/base/check.h>
#include <util/time/time.h>

#include <chrono>
#include <cstdint>
#include <ios>

class CAddress : public CService
{
    /** The time of an address never heard of. */
    static constexpr std::chrono::seconds TIME_INIT{100000000};

    /** The disk version word: 220000 for the legacy encoding, with bit 29
     *  set for VIP155. A reader ignores the low 19 bits. */
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0x7FFFF};
    static constexpr uint32_t DISK_VERSION_VIP155{0x20000000};

public:
    enum class Format {
        Disk = 0,    //!< with the version word
        Network = 1, //!< without it
    };
    struct SerParams : CNetAddr::SerParams {
        const Format fmt;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams LEGACY_NETWORK{{CNetAddr::Encoding::Legacy}, Format::Network};
    static constexpr SerParams VIP155_NETWORK{{CNetAddr::Encoding::VIP155}, Format::Network};
    static constexpr SerParams LEGACY_DISK{{CNetAddr::Encoding::Legacy}, Format::Disk};
    static constexpr SerParams VIP155_DISK{{CNetAddr::Encoding::VIP155}, Format::Disk};

    /** When the address was last seen; written as the low 32 bits of its
     *  seconds. */
    NodeSeconds m_time{TIME_INIT};
    NodeServices m_services{NODE_NONE};

    CAddress() = default;
    CAddress(const CService& service, NodeServices services) : CService{service}, m_services{services} {}
    CAddress(const CService& service, NodeServices services, NodeSeconds time)
        : CService{service}, m_time{time}, m_services{services}
    {
    }

    /**
     * Disk format only: the version word of the stream's encoding. Then the
     * time (uint32), the services (legacy: uint64; VIP155: CompactSize) and
     * the service in that encoding. A format other than the two is a
     * programming error (assertion).
     */
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        const SerParams& params = s.template GetParams<SerParams>();
        const CNetAddr::Encoding enc = params.enc;
        if (params.fmt == Format::Disk) {
            const uint32_t version =
                enc == CNetAddr::Encoding::VIP155 ? DISK_VERSION_INIT | DISK_VERSION_VIP155 : DISK_VERSION_INIT;
            ::Serialize(s, version);
        } else {
            Assert(params.fmt == Format::Network);
        }
        ::Serialize(s, static_cast<uint32_t>(m_time.time_since_epoch().count()));
        if (enc == CNetAddr::Encoding::VIP155) {
            PutCompactSize(s, m_services);
        } else {
            ::Serialize(s, static_cast<uint64_t>(m_services));
        }
        const CNetAddr::SerParams service_params{enc};
        ::Serialize(s, service_params(static_cast<const CService&>(*this)));
    }

    /**
     * Disk format: the version word decides the encoding: with its low 19
     * bits ignored, 0 is legacy and exactly bit 29 is VIP155, the latter only
     * for a stream that allows VIP155; anything else fails with
     * std::ios_base::failure "Unsupported CAddress disk format version".
     * Network format: the stream's encoding. The VIP155 services CompactSize
     * has no range limit.
     */
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        const SerParams& params = s.template GetParams<SerParams>();
        CNetAddr::Encoding enc = params.enc;
        if (params.fmt == Format::Disk) {
            uint32_t version;
            ::Unserialize(s, version);
            const uint32_t significant = version & ~DISK_VERSION_IGNORE_MASK;
            if (significant == 0) {
                enc = CNetAddr::Encoding::Legacy;
            } else if (significant == DISK_VERSION_VIP155 && params.enc == CNetAddr::Encoding::VIP155) {
                enc = CNetAddr::Encoding::VIP155;
            } else {
                throw std::ios_base::failure("Unsupported CAddress disk format version");
            }
        } else {
            Assert(params.fmt == Format::Network);
        }
        uint32_t time;
        ::Unserialize(s, time);
        m_time = NodeSeconds{std::chrono::seconds{time}};
        if (enc == CNetAddr::Encoding::VIP155) {
            m_services = static_cast<NodeServices>(ReadCompactSize(s, false));
        } else {
            uint64_t services;
            ::Unserialize(s, services);
            m_services = static_cast<NodeServices>(services);
        }
        const CNetAddr::SerParams service_params{enc};
        ::Unserialize(s, service_params(static_cast<CService&>(*this)));
    }
};

#endif // ZARNOCK_COMMON_NET_PROTOCOL_H
