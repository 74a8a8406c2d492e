// Names of the result codes of the port-mapping protocols NAT-PMP
// (RFC 6886) and PCP (RFC 6887), for log lines; a code without a name is
// shown as "(unknown)".
#ifndef ZARNOCK_UTIL_NAMES_PORTMAP_RESULTS_H
#define ZARNOCK_UTIL_NAMES_PORTMAP_RESULTS_H

#include <cstdint>
#include <map>
#include <string>

extern const std::map<uint16_t, std::string> NatPmpResultNames;
extern const std::map<uint8_t, std::string> PcpResultNames;

#endif // ZARNOCK_UTIL_NAMES_PORTMAP_RESULTS_H
