#include <node/kernel/removal_reason.h>

#include <util/base/check.h>

std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason)
{
    switch (reason) {
    case MemPoolRemovalReason::EXPIRY:
        return "expiry";
    case MemPoolRemovalReason::SIZELIMIT:
        return "sizelimit";
    case MemPoolRemovalReason::REORG:
        return "reorg";
    case MemPoolRemovalReason::BLOCK:
        return "block";
    case MemPoolRemovalReason::CONFLICT:
        return "conflict";
    case MemPoolRemovalReason::REPLACED:
        return "replaced";
    }
    Assert(false);
    return {};
}
