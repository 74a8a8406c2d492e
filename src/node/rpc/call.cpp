// Running a command: the internal modes, the argument count and type checks,
// the handler call, the optional check of the returned value against the
// documented shapes, and the argument accessors.
#include <node/rpc/util.h>

#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace {
//! Clears the request pointer when the handler returns or throws.
class ActiveRequest
{
public:
    // Stores the address of the request, not a copy, so that the argument accessors can reach it
    // while the handler runs; the request has to outlive this object.
    ActiveRequest(const JSONRPCRequest*& slot, const JSONRPCRequest& request) : m_slot{slot}
    {
        m_slot = &request;
    }
    ~ActiveRequest() { m_slot = nullptr; }
    // Copying is barred because the destructor of a second guard would null the slot while the
    // handler of the first is still running.
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

private:
    const JSONRPCRequest*& m_slot;
};

//! -rpcdoccheck as last read: unread, off or on.
enum class DocCheck : int { UNREAD, OFF, ON };
// Starts as UNREAD so that the option is looked up at the first query. Relaxed order is enough
// because no other data is published along with the value: two threads that both find UNREAD
// merely read the option twice.
std::atomic<DocCheck> g_doc_check{DocCheck::UNREAD};

// Stores the value on each call, even over one already cached, which is how ReloadRPCDocCheck()
// picks up a changed option.
DocCheck ReadDocCheck()
{
    const DocCheck value{gArgs.GetBoolOption("-rpcdoccheck", false) ? DocCheck::ON : DocCheck::OFF};
    g_doc_check.store(value, std::memory_order_relaxed);
    return value;
}

// The format needs two %s, filled in the order actual, expected; a text phrased the other way
// round would swap the types.
std::string TypeMismatch(const char* format, UniValue::VType actual, UniValue::VType expected)
{
    return tinyformat::FormatToString(format, ValueTypeName(actual), ValueTypeName(expected));
}
} // namespace

bool RPCDocCheckEnabled()
{
    DocCheck value{g_doc_check.load(std::memory_order_relaxed)};
    if (value == DocCheck::UNREAD) value = ReadDocCheck();
    return value == DocCheck::ON;
}

void ReloadRPCDocCheck() { ReadDocCheck(); }

// The two internal modes are answered before anything is checked, so they work with whatever
// arguments came along. A wrong number of arguments is answered with the help text, thrown as a
// HelpResult and not as an error object.
UniValue RPCMethod::HandleRequest(const JSONRPCRequest& request)
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return ListArgConversions();
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(request.params.size())) {
        throw HelpResult{ToString()};
    }

    // Gathers all mismatches before throwing, so that one answer names each bad argument. The keys
    // count from 1: a wrong first argument named height is listed under "Position 1 (height)".
    UniValue mismatches{UniValue::JOBJ};
    // Runs over the declared arguments, not the passed ones. A trailing argument that was left out
    // is therefore checked too, and passes as omitted by reading as null.
    for (size_t i = 0; i < m_decl->args.size(); ++i) {
        const RPCArg& arg{m_decl->args[i]};
        UniValue match{arg.CheckValueType(request.params[i])};
        if (!match.is_bool()) {
            mismatches.append_pair(tinyformat::FormatToString("Position %s (%s)", i + 1, arg.m_names),
                                   std::move(match));
        }
    }
    if (!mismatches.empty()) {
        throw BuildRPCErrorObject(
            RPC_TYPE_ERROR, tinyformat::FormatToString("Wrong type passed:\n%s", mismatches.to_json(4)));
    }

    // The slot holds one request at a time. A handler that entered its own method object again
    // would fail here instead of redirecting the accessors of the outer call.
    CHECK_NONFATAL(m_req == nullptr);
    UniValue ret;
    {
        // The guard lives for this block alone: the accessors work inside the handler, and the
        // slot is null again before the result check below.
        const ActiveRequest active{m_req, request};
        ret = m_fun(*this, request);
    }

    if (RPCDocCheckEnabled()) {
        // One fitting shape is enough, so the loop returns at the first. If none fits, the
        // explanation carries the mismatch of each documented shape, bare when there is one and as
        // an array when there are several.
        UniValue answers{UniValue::JARR};
        for (const RPCResult& result : m_decl->results.m_results) {
            UniValue match{result.CheckValueType(ret)};
            if (match.is_bool()) return ret;
            answers.append(std::move(match));
        }
        std::string explanation;
        if (answers.empty()) {
            explanation = "no possible results defined";
        } else if (answers.size() == 1) {
            explanation = answers[0].to_json(4);
        } else {
            explanation = answers.to_json(4);
        }
        throw std::runtime_error{FormatInternalBugMessage(
            tinyformat::FormatToString("RPC call \"%s\" returned incorrect type:\n%s", m_name, explanation),
            std::source_location::current())};
    }
    return ret;
}

// Searches backwards for the last argument that may not be omitted; everything up to it must be
// passed, optional ones included. For required, optional, required, optional the loop skips the
// fourth and stops at n = 3, so 3 or 4 arguments are accepted. If all may be omitted, the minimum
// stays 0.
bool RPCMethod::AcceptsArgCount(size_t num_args) const
{
    size_t num_required_args{0};
    for (size_t n = m_decl->args.size(); n > 0; --n) {
        if (!m_decl->args[n - 1].MayBeOmitted()) {
            num_required_args = n;
            break;
        }
    }
    return num_required_args <= num_args && num_args <= m_decl->args.size();
}

// Answers true on a match and otherwise the explanation as a string, which is why callers test
// is_bool() and not the value. A type without one expected kind accepts every value.
UniValue RPCArg::CheckValueType(const UniValue& value) const
{
    if (m_opts.skip_type_check) return true;
    if (MayBeOmitted() && value.is_null()) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected || value.kind() == *expected) return true;
    return TypeMismatch("JSON value of type %s is not of expected type %s", value.kind(), *expected);
}

// Works recursively. The answer is true, a string when the kind is wrong at this level, or an
// object that maps each failing index or key to the answer from the level below. If element 2 of
// an array has the wrong kind, the object has an entry "2" with that text.
UniValue RPCResult::CheckValueType(const UniValue& result) const
{
    if (m_opts.skip_type_check) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected) return true;
    if (result.kind() != *expected) {
        return TypeMismatch("returned type is %s, but declared as %s in doc", result.kind(), *expected);
    }

    UniValue errors{UniValue::JOBJ};
    if (m_type == Type::ARR || m_type == Type::ARR_TUPLE) {
        const UniValue::EntryList<UniValue> elements{result.element_values()};
        for (size_t i = 0; i < elements.size(); ++i) {
            // An array has one inner node for all elements; a tuple's last
            // node stands for the elements beyond its list.
            const RPCResult& doc{m_inner[std::min(i, m_inner.size() - 1)]};
            UniValue match{doc.CheckValueType(elements[i])};
            if (!match.is_bool()) errors.append_pair(tinyformat::FormatToString("%d", i), std::move(match));
        }
    } else if (m_type == Type::OBJ_DYNAMIC) {
        const UniValue::EntryList<std::string> keys{result.member_names()};
        const UniValue::EntryList<UniValue> values{result.element_values()};
        for (size_t i = 0; i < keys.size(); ++i) {
            // The keys are data here, so only the values are checked, each against the first inner
            // node; at() throws if the declaration has none.
            UniValue match{m_inner.at(0).CheckValueType(values[i])};
            if (!match.is_bool()) errors.append_pair(keys[i], std::move(match));
        }
    } else if (m_type == Type::OBJ) {
        std::map<std::string, UniValue> members;
        result.copy_members_to_map(members);
        // The comparison goes both ways: this loop finds returned keys that lack documentation,
        // the next one finds documented keys that are missing or have the wrong shape.
        for (const auto& [key, value] : members) {
            const bool documented{std::any_of(m_inner.begin(), m_inner.end(), [&key](const RPCResult& doc) {
                return doc.m_key_name == key;
            })};
            if (!documented) errors.set_member(key, "key returned that was not in doc");
        }
        for (const RPCResult& doc : m_inner) {
            const auto member{members.find(doc.m_key_name)};
            if (member == members.end()) {
                // Being optional excuses only absence. A key that is present, even with a null
                // value, still goes through the check of its documented type.
                if (!doc.m_optional)
                    errors.set_member(doc.m_key_name, "key missing, despite not being optional in doc");
                continue;
            }
            UniValue match{doc.CheckValueType(member->second)};
            if (!match.is_bool()) errors.set_member(doc.m_key_name, std::move(match));
        }
    }
    if (errors.empty()) return true;
    return errors;
}

// The result points into the request or into the declaration, so it is valid only while both
// exist. A null argument yields its declared default, or nullptr when it has none; callers have to
// expect that.
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i)
{
    CHECK_NONFATAL(i < params.size());
    CHECK_NONFATAL(req);
    const UniValue& arg{req->params[i]};
    const RPCArg& param{params[i]};
    // Runs before the null test, so that an accessor used on an unsuitable argument fails on each
    // call and not just when the argument is left out.
    if (check) check(param);
    if (arg.is_null()) return std::get_if<RPCArg::Default>(&param.m_fallback);
    return &arg;
}

// Accepts arguments that are required or carry a default. One that is merely omittable is refused,
// since DetailMaybeArg() would have nothing to point to when it is null.
void CheckRequiredOrDefault(const RPCArg& param)
{
    const auto* presence{std::get_if<RPCArg::Presence>(&param.m_fallback)};
    const bool required{presence != nullptr && *presence == RPCArg::Presence::REQUIRED};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

// The getters of UniValue check the kind themselves.
namespace rpc_detail {
template<> bool ReadArg<bool>(const UniValue& value) { return value.read_bool(); }
// The view does not own its text, so it may be used only as long as the value it was read from.
template<> std::string_view ReadArg<std::string_view>(const UniValue& value) { return value.get_str(); }
template<> int ReadArg<int>(const UniValue& value) { return value.read_int<int>(); }
template<> unsigned int ReadArg<unsigned int>(const UniValue& value) { return value.read_int<uint32_t>(); }
template<> uint64_t ReadArg<uint64_t>(const UniValue& value) { return value.read_int<uint64_t>(); }
template<> int64_t ReadArg<int64_t>(const UniValue& value) { return value.read_int<int64_t>(); }
template<> double ReadArg<double>(const UniValue& value) { return value.read_double(); }
} // namespace rpc_detail
