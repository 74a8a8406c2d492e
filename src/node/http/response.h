// Status codes of the HTTP server and the head of a reply.
#ifndef ZARNOCK_NODE_HTTP_RESPONSE_H
#define ZARNOCK_NODE_HTTP_RESPONSE_H

#include <node/http/headers.h>

#include <cstdint>
#include <string>
#include <string_view>

/** The statuses that the server and its handlers send; the value is the
 *  code on the status line. */
enum HTTPStatusCode : int {
    HTTP_OK = 200,
    HTTP_NO_CONTENT = 204,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_BAD_METHOD = 405,
    HTTP_REQUEST_TIMEOUT = 408,
    HTTP_CONTENT_TOO_LARGE = 413,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_SERVICE_UNAVAILABLE = 503,
};

/** The reason text of the status line; empty for other codes. */
std::string_view HTTPStatusReasonText(int status);

/** One reply as it is formatted: version, status and headers. */
struct HTTPResponse
{
    uint8_t m_version_major{1};
    uint8_t m_version_minor{1};
    HTTPStatusCode m_status{HTTP_OK};
    HTTPHeaders m_headers;

    /** "HTTP/<major>.<minor> <code> <reason>\r\n", then the headers and the
     *  empty line. */
    std::string FormatHead() const;
};

#endif // ZARNOCK_NODE_HTTP_RESPONSE_H
