/*
 * Defines the shared scan declarations as namespace-scope constants, which are constructed from
 * top to bottom in this file.
 */
#include <node/rpc/scan_help.h>

const RPCArg SCAN_ACTION_ARG{
    "action", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
    "The action to execute\n"
    "\"start\" for starting a scan\n"
    "\"abort\" for aborting the current scan (returns true when abort was successful)\n"
    "\"status\" for progress report (in %) of the current scan"};

// Has to stay above SCAN_OBJECTS_ARG, which copies this element into its inner list while it is
// being constructed. The default of 1000 is the end of the range that ParseScanObject falls back
// to, so the two must change together.
const RPCArg SCAN_OBJECT_ELEMENT{
    "",
    RPCArg::Type::OBJ,
    RPCArg::Presence::OMITTABLE,
    "An object with output descriptor and metadata",
    {
        {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
        {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
         "The range of HD chain indexes to explore (either end or [begin,end])"},
    }};

// Declared omittable because "abort" and "status" take no scan objects; the declaration alone
// therefore does not enforce the list for "start".
const RPCArg SCAN_OBJECTS_ARG{
    "scanobjects",
    RPCArg::Type::ARR,
    RPCArg::Presence::OMITTABLE,
    "Array of scan objects. Required for \"start\" action\n"
    "Every scan object is either a string descriptor or an object:",
    {
        {"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
        SCAN_OBJECT_ELEMENT,
    },
    RPCArgOptions{.oneline_description = "[scanobjects,...]"}};

const RPCResult SCAN_RESULT_ABORT{
    "when action=='abort'", RPCResult::Type::BOOL, "success",
    "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to "
    "abort"};

// The name and description are empty because a null result is drawn as a bare null, with the
// condition in its heading.
const RPCResult SCAN_RESULT_STATUS_IDLE{
    "when action=='status' and no scan is in progress - possibly already completed",
    RPCResult::Type::JSON_NULL, "", ""};

const RPCResult SCAN_RESULT_STATUS_RUNNING{
    "when action=='status' and a scan is currently in progress",
    RPCResult::Type::OBJ,
    "",
    "",
    {{RPCResult::Type::NUM, "progress", "Approximate percent complete"}}};
