/*
 * A constant table; bit 0x80 adds "|ANYONECANPAY", so 0x81 is 0x01 with that suffix.
 */
#include <util/names/sighash_names.h>

const std::map<unsigned char, std::string> SighashTypeNames{
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
};
