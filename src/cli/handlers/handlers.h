// The request handlers of the command-line client: each decides what one run
// sends to the node and turns the parsed answer into the reply object whose
// "result" and "error" the driver prints. A handler may be asked for its
// request again for every attempt of a waiting call.
#ifndef ZARNOCK_CLI_HANDLERS_HANDLERS_H
#define ZARNOCK_CLI_HANDLERS_HANDLERS_H

#include <util/json/univalue.h>

#include <string>
#include <vector>

//! The block count of -generate without words.
inline constexpr const char* GENERATE_DEFAULT_BLOCKS{"1"};

class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    //! The request object, or an array of them for a batch.
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    //! The reply object for the parsed answer (an object, or an array for a
    //! batch).
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

//! A plain call: the words converted positionally, or by name with -named;
//! the id is the text of -rpcid.
class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

//! -addrinfo: getaddrmaninfo, reduced to the totals per network.
class AddrinfoRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

//! -generate: generatetoaddress over (count, address[, maxtries]).
class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;

private:
    std::string m_address;
};

//! The reply object of the client's own summaries: "jsonrpc" "2.0", the
//! result, id 1.
UniValue ClientReplyObject(UniValue result);

/** The words of generatetoaddress from those after -generate and the new
 *  address; throws std::runtime_error for more than two words or a first
 *  word "0". */
std::vector<std::string> GenerateWords(std::vector<std::string> words, const std::string& address);

#endif // ZARNOCK_CLI_HANDLERS_HANDLERS_H
