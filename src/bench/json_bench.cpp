// Reading and writing a JSON document of about 1 MB, with RapidJSON and
// nlohmann-json side by side as yardsticks when they are installed.
#include <util/json/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// The tree's optimised builds keep assertions on; the yardsticks run as their
// users ship them, with their internal assertions compiled out (in this unit
// only, so our own code keeps its checks).
#ifdef HAVE_NLOHMANN_JSON
#define JSON_ASSERT(x) static_cast<void>(0)
#include <nlohmann/json.hpp>
#endif
#ifdef HAVE_RAPIDJSON
// The macro has to be set before the include below, because RapidJSON's header supplies its own
// assert only where none is defined yet.
#define RAPIDJSON_ASSERT(x) static_cast<void>(0)
#include <rapidjson/document.h>
#endif

namespace {

// Deterministic pseudo-random numbers, so every run reads the same document.
class Lcg
{
public:
    uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which is the modulus of this linear congruential
        // step.
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat with short periods, so only the top 31 are used;
        // a result lies in 0 to 2147483647.
        return static_cast<uint32_t>(m_state >> 33);
    }
    // n must not be zero. The result lies in 0 to n - 1, and the slight bias of the remainder does
    // not matter for test text.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    // The start value is fixed, so each new Lcg yields the same sequence; changing it changes the
    // document and makes timings incomparable with earlier ones.
    uint64_t m_state{0x2545F4914F6CDD1DULL};
};

// Appends one quoted string of 1 to 12 pieces. The pieces are already in JSON's escaped form and
// go out as they are, so a new piece must be valid inside a JSON string by itself, with its
// surrogate pairs and UTF-8 sequences complete, since its neighbours are drawn at random.
void AppendText(Lcg& rng, std::string& out)
{
    static const char* const pieces[] = {
        "block", "tx", "amount ", "fee", " rate", "\\\"quoted\\\"", "C:\\\\path\\\\to", "line\\nbreak",
        "tab\\tstop", "\\u00e9t\\u00e9", "caf\xC3\xA9", "\xE2\x82\xAC", "\\ud83d\\ude00", "\\/slash", "plain"};
    const uint32_t count = 1 + rng.below(12);
    out += '"';
    for (uint32_t i = 0; i < count; ++i) out += pieces[rng.below(std::size(pieces))];
    out += '"';
}

// Every shape is valid JSON because std::to_string writes no leading zeros, which JSON forbids in
// the integer part. Draws of 42 and 7 in the second case give -42.7; draws of 12, 5 and 3 in the
// third give 12.5e-3.
void AppendNumber(Lcg& rng, std::string& out)
{
    switch (rng.below(4)) {
    case 0: out += std::to_string(rng.next()); break;
    case 1:
        // Each draw stands in a statement of its own, which fixes the order of the draws. Joined
        // in one expression with +, the compiler could choose the order and the document would
        // differ between builds.
        out += '-';
        out += std::to_string(rng.below(100000));
        out += '.';
        out += std::to_string(rng.below(100000000));
        break;
    case 2:
        out += std::to_string(rng.below(1000));
        out += '.';
        out += std::to_string(rng.below(1000));
        out += "e-";
        out += std::to_string(rng.below(20));
        break;
    default: out += std::to_string(rng.below(10)); break;
    }
}

void AppendRecord(Lcg& rng, std::string& out)
{
    out += "{\"txid\":\"";
    // Eight rounds of eight digits give 64 hex characters, the text length of a 32-byte hash.
    for (int i = 0; i < 8; ++i) {
        static const char hex[] = "0123456789abcdef";
        for (int j = 0; j < 8; ++j) out += hex[rng.below(16)];
    }
    out += "\",\"size\":";
    AppendNumber(rng, out);
    out += ",\"fee\":";
    AppendNumber(rng, out);
    out += ",\"label\":";
    AppendText(rng, out);
    out += ",\"confirmed\":";
    out += rng.below(2) ? "true" : "false";
    out += ",\"parent\":null,\"inputs\":[";
    // The count runs from 0 to 4, so some records carry an empty array.
    const uint32_t inputs = rng.below(5);
    for (uint32_t i = 0; i < inputs; ++i) {
        if (i) out += ',';
        out += "{\"vout\":";
        AppendNumber(rng, out);
        out += ",\"script\":";
        AppendText(rng, out);
        out += ",\"sequence\":[";
        AppendNumber(rng, out);
        out += ',';
        AppendNumber(rng, out);
        out += "]}";
    }
    out += "],\"values\":[";
    const uint32_t values = rng.below(8);
    for (uint32_t i = 0; i < values; ++i) {
        if (i) out += ',';
        AppendNumber(rng, out);
    }
    out += "]}";
}

// About 1 MB of mixed objects, arrays, escaped strings and numbers.
const std::string& Document()
{
    // Built on the first call and kept; the benchmarks fetch it before their timed loops, so
    // generation is not measured.
    static const std::string doc = [] {
        Lcg rng;
        std::string out = "{\"chain\":\"main\",\"records\":[";
        // The size is tested before each record, so the text passes 1,000,000 bytes by less than
        // one record and its comma, plus the closing part.
        for (bool first = true; out.size() < 1'000'000; first = false) {
            if (!first) out += ',';
            AppendRecord(rng, out);
        }
        out += "],\"complete\":true}";
        return out;
    }();
    return doc;
}

const UniValue& ParsedDocument()
{
    static const UniValue value = [] {
        UniValue v;
        // An exception here leaves the static uninitialised, so a later call would parse again.
        if (!v.parse_json(Document())) throw std::runtime_error("benchmark document does not parse");
        return v;
    }();
    return value;
}

void UniValueParse(benchmark::State& state)
{
    const std::string& doc = Document();
    for (auto _ : state) {
        // The value lives inside the loop, so freeing the tree is timed along with building it.
        UniValue v;
        if (!v.parse_json(doc)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void UniValueWrite(benchmark::State& state)
{
    const UniValue& v = ParsedDocument();
    const unsigned int indent = static_cast<unsigned int>(state.range(0));
    size_t size = 0;
    for (auto _ : state) {
        std::string out = v.to_json(indent);
        // Every pass writes the same text, so the last length times the iterations is the total.
        // The rate counts bytes written, including the whitespace of the indented run.
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(UniValueParse)->Unit(benchmark::kMillisecond);
BENCHMARK(UniValueWrite)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

#ifdef HAVE_NLOHMANN_JSON
void NlohmannParse(benchmark::State& state)
{
    const std::string& doc = Document();
    for (auto _ : state) {
        // No result check is needed, as this call throws on malformed text.
        nlohmann::json j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void NlohmannWrite(benchmark::State& state)
{
    const nlohmann::json j = nlohmann::json::parse(Document());
    // In nlohmann's dump, 0 still puts each element on a new line and only a negative indent gives
    // compact output, so 0 becomes -1 to match the compact run; 2 stays 2.
    const int indent = state.range(0) == 0 ? -1 : static_cast<int>(state.range(0));
    size_t size = 0;
    for (auto _ : state) {
        std::string out = j.dump(indent);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannWrite)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_RAPIDJSON
// The DOM reader with its default flags and pool allocator, as its users call it.
void RapidJsonParse(benchmark::State& state)
{
    const std::string& doc = Document();
    for (auto _ : state) {
        rapidjson::Document d;
        // This overload copies strings rather than parsing in place, so the shared text stays
        // intact for the next pass.
        d.Parse(doc.data(), doc.size());
        if (d.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// The same reader held to what ours checks as well: well-formed UTF-8 in
// every string.
void RapidJsonParseValidating(benchmark::State& state)
{
    const std::string& doc = Document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
        if (d.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

BENCHMARK(RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJsonParseValidating)->Unit(benchmark::kMillisecond);
#endif

} // namespace
