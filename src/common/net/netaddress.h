// Network addresses (CNetAddr) and addresses with a port (CService): their
// data, how they are built from socket structures, the classification tests
// that decide which are valid, routable or grouped together, and their byte
// forms. Text forms are declared here and defined in address_text.cpp.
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

#include <compat/inet_types.h>
#include <consensus/serialize/prevector.h>
#include <consensus/serialize/serialize.h>
#include <util/names/network_kind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <vector>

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

/** How well a peer can reach one of our addresses (CNetAddr::ReachabilityFrom):
 *  a higher score is a better address to advertise to that peer. */
enum Reachability : int {
    REACH_UNREACHABLE = 0,
    REACH_DEFAULT = 1,
    REACH_TEREDO = 2,
    REACH_IPV6_WEAK = 3,
    REACH_IPV4 = 4,
    REACH_IPV6_STRONG = 5,
    REACH_PRIVATE = 6,
};

class CService;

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

    /** The default address: IPv6 ::, which no consumer accepts. */
    CNetAddr() = default;
    /** IPv4 from the structure's 4 bytes (network order). */
    explicit CNetAddr(const in_addr& addr);
    /** From 16 bytes through the legacy decoding, then the scope id. */
    explicit CNetAddr(const in6_addr& addr, uint32_t scope = 0);

    /** Copies the network and the bytes, not the scope id. A source whose
     *  bytes do not fit its network, or whose network is unroutable or
     *  NET_MAX, is a programming error (assertion). */
    void SetAddressFrom(const CNetAddr& other);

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

    // Address ranges. Each tests the network first, then the bytes.
    bool InRFC1918() const; //!< IPv4 10/8, 172.16/12, 192.168/16
    bool InRFC2544() const; //!< IPv4 198.18/15
    bool InRFC3927() const; //!< IPv4 169.254/16
    bool InRFC6598() const; //!< IPv4 100.64/10
    bool InRFC5737() const; //!< IPv4 192.0.2/24, 198.51.100/24, 203.0.113/24
    bool InRFC3849() const; //!< IPv6 2001:db8::/32 (documentation)
    bool InRFC9637() const; //!< IPv6 3fff::/20 (documentation)
    bool InRFC3964() const; //!< IPv6 2002::/16 (6to4)
    bool InRFC6052() const; //!< IPv6 64:ff9b::/96 (IPv4-embedded)
    bool InRFC4380() const; //!< IPv6 2001::/32 (Teredo)
    bool InRFC4862() const; //!< IPv6 fe80::/64 (link-local)
    bool InRFC4193() const; //!< IPv6 fc00::/7 (unique local)
    bool InRFC6145() const; //!< IPv6 ::ffff:0:0/96 (IPv4-translated)
    bool InRFC4843() const; //!< IPv6 2001:10::/28 (ORCHID)
    bool InRFC7343() const; //!< IPv6 2001:20::/28 (ORCHIDv2)
    bool InPrefix2001_470() const; //!< IPv6 2001:470::/32

    /** IPv4 or IPv6 with every byte zero: the wildcard bind address. */
    bool IsAnyAddress() const;
    /** IPv4 0.x.x.x and 127.x.x.x, IPv6 ::1. */
    bool IsLoopback() const;
    /** False for the all-zero IPv6 address, CJDNS without its FC prefix,
     *  the documentation ranges, internal addresses, and IPv4 0.0.0.0 and
     *  255.255.255.255; true otherwise. */
    bool IsValid() const;
    /** Valid and in none of the private, reserved, link-local, loopback or
     *  internal ranges. */
    bool IsPubliclyRoutable() const;
    /** True for IPv4, IPv6 and internal addresses (they have a 16-byte legacy
     *  form); the unroutable kind and NET_MAX are programming errors. */
    bool FitsLegacyAddrFormat() const;
    /** Publicly routable and IPv4, or IPv6 that carries an IPv4 address
     *  (RFC 6145, 6052, 3964, 4380). */
    bool HasEmbeddedIPv4() const;
    /** The embedded IPv4 address in host order; an address without one is a
     *  programming error (test HasEmbeddedIPv4 first). */
    uint32_t EmbeddedIPv4() const;
    /** NET_INTERNAL for internal addresses, NET_UNROUTABLE for any other
     *  address that is not publicly routable, else the address's network. */
    Network EffectiveNetwork() const;
    /** As EffectiveNetwork, but tunnelled IPv4 groups as NET_IPV4. */
    Network NetClassForGrouping() const;
    /** The Reachability score of this (local) address for a peer at `partner`. */
    int ReachabilityFrom(const CNetAddr& partner) const;

    /** Copies the 4 bytes; false unless IPv4. */
    bool ToInAddr(in_addr& out) const;
    /** Copies the 16 bytes; false unless IPv6 or CJDNS. */
    bool ToIn6Addr(in6_addr& out) const;
    /** The 16-byte legacy form for IPv4, IPv6 and internal addresses; the
     *  stored bytes for onion, I2P and CJDNS. */
    std::vector<unsigned char> AddressBytes() const;

    /** The text of the address without a port (address_text.cpp). */
    std::string FormatAddress() const;
    /** Takes a Tor v3 onion name or an I2P name: true, with the address set,
     *  when the text is one; false otherwise, the address unchanged. A text
     *  holding a NUL character is refused. */
    bool SetSpecialName(const std::string& name);
    /** "<56 base32 characters>.onion" (suffix in lower case) with a valid
     *  checksum and version 3. The scope id is left as it was. */
    bool SetOnionName(const std::string& name);
    /** "<52 base32 characters>.b32.i2p" (suffix in either case). */
    bool SetI2PName(const std::string& name);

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

    friend class CSubNet;
    // Changes the network of an IPv6 address to CJDNS (lookup.h).
    friend CService ReinterpretIPv6AsCJDNS(const CService& service);
};


/** An address and a port (host byte order; big-endian in every byte form). */
class CService : public CNetAddr
{
protected:
    uint16_t port{0};

public:
    CService() = default;
    CService(const CNetAddr& ip, uint16_t port_in) : CNetAddr{ip}, port{port_in} {}
    CService(const in_addr& addr, uint16_t port_in) : CNetAddr{addr}, port{port_in} {}
    CService(const in6_addr& addr, uint16_t port_in) : CNetAddr{addr}, port{port_in} {}
    /** A family other than AF_INET is a programming error. */
    explicit CService(const sockaddr_in& addr);
    /** Address through the legacy decoding, with the structure's scope id;
     *  a family other than AF_INET6 is a programming error. */
    explicit CService(const sockaddr_in6& addr);

    /** Replaces the whole service from a socket address of the operating
     *  system: AF_INET with exactly sizeof(sockaddr_in) bytes or AF_INET6
     *  with exactly sizeof(sockaddr_in6); anything else returns false and
     *  leaves the service unchanged. */
    bool AssignFromSockAddr(const sockaddr* addr, socklen_t addrlen);
    /**
     * Fills a socket address for IPv4 (AF_INET), IPv6 and CJDNS (AF_INET6,
     * with the scope id). `len` holds the room the caller has and becomes the
     * size used; other networks, or too little room, return false.
     */
    bool FillSockAddr(sockaddr* addr, socklen_t& len) const;
    /** The platform's AF_INET6 for IPv6 and CJDNS, AF_INET for IPv4, 0 for
     *  the other networks. */
    sa_family_t SocketAddressFamily() const;

    uint16_t PortNumber() const { return port; }
    /** AddressBytes, then the port's high and low byte: the byte key of a
     *  service wherever services are hashed. */
    std::vector<unsigned char> KeyBytes() const;
    /** "addr:port", with IPv6 and CJDNS addresses in brackets. */
    std::string FormatAddressPort() const;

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
