/*
 * Turns a reply's version, status and headers into the text sent ahead of the body, with the
 * reason text looked up from the status code.
 */
#include <node/http/response.h>

#include <util/format/tinyformat.h>

// Takes a plain int, so codes outside HTTPStatusCode can be passed and yield an empty text.
std::string_view HTTPStatusReasonText(int status)
{
    switch (status) {
    case HTTP_OK:
        return "OK";
    case HTTP_NO_CONTENT:
        return "No Content";
    case HTTP_BAD_REQUEST:
        return "Bad Request";
    case HTTP_UNAUTHORIZED:
        return "Unauthorized";
    case HTTP_FORBIDDEN:
        return "Forbidden";
    case HTTP_NOT_FOUND:
        return "Not Found";
    case HTTP_BAD_METHOD:
        return "Method Not Allowed";
    case HTTP_REQUEST_TIMEOUT:
        return "Request Timeout";
    case HTTP_CONTENT_TOO_LARGE:
        return "Content too large";
    case HTTP_INTERNAL_SERVER_ERROR:
        return "Internal Server Error";
    case HTTP_SERVICE_UNAVAILABLE:
        return "Service Unavailable";
    }
    return "";
}

// A 404 on version 1.1 starts with "HTTP/1.1 404 Not Found\r\n". Stringify must supply the empty
// line that ends the head, as nothing is added after it.
std::string HTTPResponse::FormatHead() const
{
    return tinyformat::FormatToString("HTTP/%d.%d %d %s\r\n%s", int{m_version_major}, int{m_version_minor},
                                      static_cast<int>(m_status), std::string{HTTPStatusReasonText(m_status)},
                                      m_headers.Stringify());
}
