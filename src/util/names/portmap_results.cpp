/*
 * Two constant tables map a numeric result code to its name, one per protocol because the
 * numbering differs.
 */
#include <util/names/portmap_results.h>

const std::map<uint16_t, std::string> NatPmpResultNames{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"},
    {4, "NO_RESOURCES"},
    {5, "UNSUPP_OPCODE"},
};

// Code 3 is MALFORMED_REQUEST here but NETWORK_FAILURE in the table above, so neither table can
// serve both.
const std::map<uint8_t, std::string> PcpResultNames{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"},
    {5, "UNSUPP_OPTION"},
    {6, "MALFORMED_OPTION"},
    {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"},
    {9, "UNSUPP_PROTOCOL"},
    {10, "USER_EX_QUOTA"},
    {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"},
    {13, "EXCESSIVE_REMOTE_PEER"},
};
