// The client's HTTP response reader on any bytes, delivered in pieces whose
// lengths the input chooses: the outcome (status and body, or the error
// text) is the same as when the whole input arrives in one piece.
//
// Input: one line of piece lengths (decimal, blank-separated), then the
// response bytes.
#include <test/fuzz/util/fuzz.h>

#include <cli/http/httpclient.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

ReceiveFn Pieces(const std::string& bytes, const std::vector<size_t>& lengths)
{
    auto pos{std::make_shared<size_t>(0)};
    auto next{std::make_shared<size_t>(0)};
    return [=]() -> std::optional<std::string> {
        if (*pos >= bytes.size()) throw HTTPClient::RecvEOF();
        const size_t n{
            std::min(*next < lengths.size() ? lengths[(*next)++] : bytes.size(), bytes.size() - *pos)};
        std::string piece{bytes.substr(*pos, n)};
        *pos += n;
        return piece;
    };
}

std::string Outcome(const ReceiveFn& receive)
{
    try {
        const HTTPClientResponse response{ReadHTTPResponse(receive)};
        return std::to_string(response.status) + "|" + response.body;
    } catch (const std::runtime_error& e) {
        return std::string{"error: "} + e.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input{data, size};
    std::istringstream line{input.Line()};
    std::vector<size_t> lengths;
    size_t n;
    while (lengths.size() < 64 && line >> n)
        lengths.push_back(std::clamp<size_t>(n, 1, 1 << 16));
    const std::string bytes{input.RestText()};
    if (bytes.empty()) return 0;
    const std::string whole{Outcome(Pieces(bytes, {}))};
    const std::string split{Outcome(Pieces(bytes, lengths))};
    FUZZ_CHECK(whole == split);
    return 0;
}
