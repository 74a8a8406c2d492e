// Network addresses (CNetAddr) and addresses with a port (CService): their
// data and their byte forms.
//
// Two encodings exist. The legacy one is 16 bytes: IPv6 as is, IPv4 and the
// internal pseudo-network behind fixed prefixes, and 16 zero bytes for the
// networks it cannot express. The VIP155 one is a network id byte, a
// CompactSize length and the address bytes. Which one a stream uses is the
// serialization parameter CNetAddr::SerParams:
//     stream << CNetAddr::VIP155(addr);     stream >> CNetAddr::LEGACY(addr);
//
// Addresses arrive from peers, so the VIP155 reader bounds the length before
// it allocates or reads anything, and skips addresses of networks it does not
// know instead of failing. Plain values: no locks, no global state.
#ifndef ZARNOCK_COMMON_NET_NETADDRESS_H
#define ZARNOCK_COMMON_NET_NETADDRESS_H

#include <util/names/network_kind.h>
#include <consensus/serialize/prevector.h>
#include <consensus/serialize/serialize.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>
#include <string>

/** Address sizes in bytes, one per stored network. */
static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
/** The ed25519 public key of a Tor v3 onion service. */
static constexpr size_t ADDR_TORV3_SIZE = 32;
/** The SHA-256 of an I2P destination. */
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;

/** The largest address length a VIP155 reader accepts. */
static constexpr size_t MAX_ADDRV2_SIZE = 512;

/** Prefixes of the 16-byte legacy form. */
static constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
static constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xfd, 0x6b, 0x88, 0xc0, 0x87, 0x24};
/** Retired onion addresses; one read in this form becomes the invalid
 *  default address. */
static constexpr std::array<uint8_t, 6> RETIRED_ONION_IN_IPV6_PREFIX{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43};

/**
 * An address on one network. Invariant: the byte count is the one its
 * network needs (IPv4 4, IPv6 16, onion 32, I2P 32, CJDNS 16, internal 10).
 * The default address is IPv6 with 16 zero bytes, which no consumer accepts;
 * readers use it for an address that is to be ignored.
 */
class CNetAddr
{
protected:
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{ADDR_IPV6_SIZE, 0};
    Network m_net{NET_IPV6};
    /** IPv6 scope (zone) index; 0 means none. Not compared. */
    uint32_t m_scope_id{0};

public:
    /** VIP155 network ids. Id 3 (Tor v2) is no longer accepted. */
    enum VIP155Network : uint8_t {
        IPV4 = 1,
        IPV6 = 2,
        TORV2 = 3,
        TORV3 = 4,
        I2P = 5,
        CJDNS = 6,
    };

    enum class Encoding {
        Legacy, //!< the 16-byte form
        VIP155, //!< network id, length, bytes
    };
    struct SerParams {
        const Encoding enc;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams LEGACY{Encoding::Legacy};
    static constexpr SerParams VIP155{Encoding::VIP155};

    CNetAddr() = default;

    /**
     * Takes 16 bytes of the legacy form (any other length is a programming
     * error): the IPv4-mapped prefix gives IPv4, the internal prefix an
     * internal address, the retired onion prefix the default address, and
     * anything else IPv6. The scope id is left unchanged.
     */
    void SetFromLegacyIPv6Bytes(std::span<const uint8_t> bytes);

    /** Makes this the internal address of a name: the first 10 bytes of the
     *  name's SHA-256. An empty name returns false and changes nothing. */
    bool SetInternalName(const std::string& name);

    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsOnion() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternalNetwork() const { return m_net == NET_INTERNAL; }

    /** The VIP155 id of the address's network; the internal network, the
     *  unroutable kind and NET_MAX have none (assertion). */
    VIP155Network ToVIP155NetworkId() const;

    /** The 16-byte legacy form: 16 zero bytes for onion, I2P and CJDNS. An
     *  unroutable or NET_MAX network, or bytes that do not fit the network,
     *  is a programming error (assertion). */
    void ToLegacyArray16(std::array<uint8_t, 16>& arr) const;

    /**
     * The step of the VIP155 reader that checks the network id against the
     * length: true, with the network set, for a known id with its length;
     * false for an unknown id (Tor v2 included). A known id with another
     * length throws std::ios_base::failure "VIP155 <net> address with length
     * <length> (should be <required>)".
     */
    bool SetNetworkFromVIP155(uint8_t id, uint64_t length);

    /** Same network and bytes; the scope id is not compared. */
    friend bool operator==(const CNetAddr& a, const CNetAddr& b);
    /** By network, then byte count, then the bytes. */
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

    template<typename Stream>
    void WriteAddrV2(Stream& s) const
    {
        if (IsInternalNetwork()) {
            // No VIP155 id of its own: it travels as IPv6 in its legacy form.
            std::array<uint8_t, 16> arr;
            ToLegacyArray16(arr);
            ::Serialize(s, static_cast<uint8_t>(IPV6));
            PutCompactSize(s, arr.size());
            ::Serialize(s, arr);
            return;
        }
        ::Serialize(s, static_cast<uint8_t>(ToVIP155NetworkId()));
        PutCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }

    /**
     * Reads the VIP155 form. The length (range-checked CompactSize) is bounded
     * by MAX_ADDRV2_SIZE before anything is allocated ("Address too long: %u >
     * %u"). An unknown network's bytes are skipped, and IPv6 bytes with the
     * IPv4-mapped or the retired onion prefix are dropped: both leave the
     * default address. IPv6 bytes with the internal prefix become an
     * internal address. The scope id becomes 0.
     */
    template<typename Stream>
    void ReadAddrV2(Stream& s)
    {
        uint8_t id;
        ::Unserialize(s, id);
        const uint64_t length = ReadCompactSize(s);
        if (length > MAX_ADDRV2_SIZE) throw std::ios_base::failure(AddressTooLongText(length));
        m_scope_id = 0;
        if (SetNetworkFromVIP155(id, length)) {
            m_addr.resize(static_cast<uint32_t>(length));
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (KeepReadIPv6()) return;
        } else {
            s.ignore(static_cast<size_t>(length));
        }
        SetDefault();
    }

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::VIP155) {
            WriteAddrV2(s);
        } else {
            std::array<uint8_t, 16> arr;
            ToLegacyArray16(arr);
            ::Serialize(s, arr);
        }
    }

    template<typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::VIP155) {
            ReadAddrV2(s);
        } else {
            std::array<uint8_t, 16> arr;
            ::Unserialize(s, arr);
            SetFromLegacyIPv6Bytes(arr);
        }
    }

private:
    static std::string AddressTooLongText(uint64_t length);
    /** After a VIP155 read of known bytes: turns internal-prefixed IPv6 into
     *  an internal address; false when the bytes are to be dropped. */
    bool KeepReadIPv6();
    void SetDefault();
};

/** An address and a port (host byte order; big-endian in every byte form). */
class CService : public CNetAddr
{
protected:
    uint16_t port{0};

public:
    CService() = default;
    CService(const CNetAddr& ip, uint16_t port_in) : CNetAddr{ip}, port{port_in} {}

    uint16_t PortNumber() const { return port; }

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator<(const CService& a, const CService& b)
    {
        const CNetAddr& x = a;
        const CNetAddr& y = b;
        return x < y || (x == y && a.port < b.port);
    }

    /** The address in the stream's encoding, then the port, 2 bytes big-endian. */
    SERIALIZE_FIELDS(CService, obj)
    {
        using Base = std::conditional_t<std::is_const_v<Type>, const CNetAddr, CNetAddr>;
        SER_FIELDS(static_cast<Base&>(obj), WithFormatter<CustomUintFormatter<2, true>>(obj.port));
    }
};

#endif // ZARNOCK_COMMON_NET_NETADDRESS_H
