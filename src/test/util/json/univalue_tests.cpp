/*
 * Tests the JSON value class UniValue with GoogleTest: how each kind is built and stored, how
 * numbers become text and are read back, how members and entries are added, found, taken and
 * merged, and what copies, moves and failed calls leave behind. Seen from outside, a value is a
 * kind code, a text, and a list of entries that in an object also have names. The tests compare
 * these parts, or the written JSON, with literals, often in a loop over a table of cases. Small
 * helpers build objects and arrays through the appending calls, and another turns an expected
 * exception into its message so that a table can state the exact wording. Each test builds its own
 * values, so the tests depend on no order among themselves; what they share is a constant list of
 * texts and the null value that failed lookups refer to.
 */
#include <util/json/univalue.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs `op` and returns the message of the exception of type E it throws;
// fails the test when it throws nothing or something else.
template <typename E>
std::string MessageOf(const std::function<void()>& op)
{
    // Handlers are tried in order, so the one for E has to stand first: E derives from
    // std::exception in the uses here, and the general handler would otherwise take it. E also
    // matches derived types, so asking for std::runtime_error accepts a UniValue::type_error too,
    // and the message is what tells them apart.
    try {
        op();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    // ADD_FAILURE records the failure and lets the test go on. The empty string returned then also
    // differs from the message the caller expects, so the case is reported there as well.
    ADD_FAILURE() << "no exception";
    return {};
}

// Adds with append_pair, not set_member, so repeated names stay as separate members in the order
// given; HasMemberKinds depends on this for its second "n". The elements of an initializer list
// are const, so names and values cannot be moved out of it.
UniValue Object(std::initializer_list<std::pair<std::string, UniValue>> members)
{
    UniValue obj{UniValue::JOBJ};
    for (const auto& [name, value] : members) obj.append_pair(name, value);
    return obj;
}

UniValue Array(std::initializer_list<UniValue> values)
{
    UniValue arr{UniValue::JARR};
    for (const UniValue& value : values) arr.append(value);
    return arr;
}

TEST(UniValue, KindCodesAndNames)
{
    // The numeric codes are pinned as well as the names, so reordering the enumerators fails here
    // even where the code still compiles.
    EXPECT_EQ(UniValue::JNULL, 0u);
    EXPECT_EQ(UniValue::JOBJ, 1u);
    EXPECT_EQ(UniValue::JARR, 2u);
    EXPECT_EQ(UniValue::JSTR, 3u);
    EXPECT_EQ(UniValue::JNUM, 4u);
    EXPECT_EQ(UniValue::JBOOL, 5u);
    EXPECT_STREQ(ValueTypeName(UniValue::JNULL), "null");
    EXPECT_STREQ(ValueTypeName(UniValue::JOBJ), "object");
    EXPECT_STREQ(ValueTypeName(UniValue::JARR), "array");
    EXPECT_STREQ(ValueTypeName(UniValue::JSTR), "string");
    EXPECT_STREQ(ValueTypeName(UniValue::JNUM), "number");
    EXPECT_STREQ(ValueTypeName(UniValue::JBOOL), "bool");
    // Code 6 is one past the last kind. The answer is a null pointer, so a caller has to check it
    // before using it as a string.
    EXPECT_EQ(ValueTypeName(static_cast<UniValue::VType>(6)), nullptr);
}

TEST(UniValue, ConstructorsGiveKindAndText)
{
    struct Case {
        UniValue value;
        UniValue::VType kind;
        std::string text;
    };
    const std::string lvalue = "copied";
    // The text of false is empty, like that of null, an object and an array, so only the kind
    // tells them apart. The int8_t and uint8_t rows make sure that character-sized integers come
    // out as digits and not as one character. The constructor taking a kind and a text stores the
    // text as given, even "not checked" for a number; later tests use this to plant texts the
    // setters would refuse.
    const Case cases[] = {
        {UniValue{}, UniValue::JNULL, ""},
        {UniValue{true}, UniValue::JBOOL, "1"},
        {UniValue{false}, UniValue::JBOOL, ""},
        {UniValue{0}, UniValue::JNUM, "0"},
        {UniValue{-42}, UniValue::JNUM, "-42"},
        {UniValue{static_cast<int8_t>(-128)}, UniValue::JNUM, "-128"},
        {UniValue{static_cast<short>(-300)}, UniValue::JNUM, "-300"},
        {UniValue{static_cast<long>(7)}, UniValue::JNUM, "7"},
        {UniValue{std::numeric_limits<int64_t>::min()}, UniValue::JNUM, "-9223372036854775808"},
        {UniValue{static_cast<uint8_t>(255)}, UniValue::JNUM, "255"},
        {UniValue{static_cast<uint16_t>(65535)}, UniValue::JNUM, "65535"},
        {UniValue{4294967295u}, UniValue::JNUM, "4294967295"},
        {UniValue{std::numeric_limits<uint64_t>::max()}, UniValue::JNUM, "18446744073709551615"},
        // Either side of the 32-bit magnitudes, which take a narrower path.
        {UniValue{int64_t{4294967295}}, UniValue::JNUM, "4294967295"},
        {UniValue{int64_t{4294967296}}, UniValue::JNUM, "4294967296"},
        {UniValue{int64_t{-4294967295}}, UniValue::JNUM, "-4294967295"},
        {UniValue{int64_t{-4294967296}}, UniValue::JNUM, "-4294967296"},
        {UniValue{uint64_t{4294967296}}, UniValue::JNUM, "4294967296"},
        {UniValue{std::numeric_limits<int64_t>::max()}, UniValue::JNUM, "9223372036854775807"},
        {UniValue{int64_t{1700000000}}, UniValue::JNUM, "1700000000"},
        {UniValue{int64_t{-86400}}, UniValue::JNUM, "-86400"},
        {UniValue{0.5}, UniValue::JNUM, "0.5"},
        {UniValue{"text"}, UniValue::JSTR, "text"},
        {UniValue{lvalue}, UniValue::JSTR, "copied"},
        {UniValue{std::string("moved")}, UniValue::JSTR, "moved"},
        {UniValue{UniValue::JNUM, "1.50"}, UniValue::JNUM, "1.50"},
        {UniValue{UniValue::JNUM, "not checked"}, UniValue::JNUM, "not checked"},
        {UniValue{UniValue::JOBJ}, UniValue::JOBJ, ""},
        {UniValue{UniValue::JARR}, UniValue::JARR, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind) << c.text;
        EXPECT_EQ(c.value.text(), c.text);
        // Size counts entries, not characters: a string holding "text" still has size 0 and is
        // empty.
        EXPECT_EQ(c.value.size(), 0u);
        EXPECT_TRUE(c.value.empty());
    }
}

TEST(UniValue, KindPredicates)
{
    const UniValue values[] = {UniValue{}, UniValue{UniValue::JOBJ}, UniValue{UniValue::JARR}, UniValue{"s"},
                               UniValue{1}, UniValue{true}};
    // Every kind is put through all six predicates, so one that also answers true for a
    // neighbouring kind is caught, not only one that misses its own.
    for (const UniValue& v : values) {
        EXPECT_EQ(v.is_null(), v.kind() == UniValue::JNULL);
        EXPECT_EQ(v.is_object(), v.kind() == UniValue::JOBJ);
        EXPECT_EQ(v.is_array(), v.kind() == UniValue::JARR);
        EXPECT_EQ(v.is_string(), v.kind() == UniValue::JSTR);
        EXPECT_EQ(v.is_number(), v.kind() == UniValue::JNUM);
        EXPECT_EQ(v.is_bool(), v.kind() == UniValue::JBOOL);
    }
}

TEST(UniValue, SettersEmptyEarlierParts)
{
    UniValue v{UniValue::JOBJ};
    v.append_pair("a", UniValue{1});
    v.append_pair("b", UniValue{UniValue::JARR});
    // Turning the object into a string has to drop both members: the size falls to 0 and the
    // lookup of "a" finds nothing.
    v.assign_string("s");
    EXPECT_TRUE(v.is_string());
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.lookup_key("a").kind(), UniValue::JNULL);
    // False has an empty text, so an "s" left over from the string would show here.
    v.assign_bool(false);
    EXPECT_EQ(v.text(), "");
    v.reset_to_array();
    EXPECT_TRUE(v.is_array());
    // The array gets an entry first, so that the reset to an object has something to empty.
    v.append(UniValue{"x"});
    v.reset_to_object();
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.text(), "");
    v.assign_int64(-5);
    EXPECT_EQ(v.text(), "-5");
    v.reset_to_null();
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.text(), "");
    v.assign_uint64(9);
    v.reset();
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.text(), "");
}

TEST(UniValue, AssignDoubleUses16SignificantDigits)
{
    struct Case {
        double value;
        std::string text;
    };
    const Case cases[] = {
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.3333333333333333"},
        {1e15, "1000000000000000"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e300, "1e+300"},
        {-12.0, "-12"},
        {123456789.125, "123456789.125"},
        {1.5e-300, "1.5e-300"},
        {DBL_MAX, "1.797693134862316e+308"},
        {4.9e-324, "4.940656458412465e-324"},
        {2.5, "2.5"},
    };
    for (const Case& c : cases) {
        UniValue v;
        v.assign_double(c.value);
        EXPECT_TRUE(v.is_number());
        EXPECT_EQ(v.text(), c.text);
        // The constructor and the setter have to give the same text.
        EXPECT_EQ(UniValue{c.value}.text(), c.text);
    }
}

TEST(UniValue, AssignDoubleRefusesNonFiniteAndKeepsTheValue)
{
    struct Case {
        double value;
        std::string message;
    };
    // The message quotes the text the double would have been given, including the sign of the
    // negative infinity.
    const Case cases[] = {
        {std::numeric_limits<double>::infinity(), "The string 'inf' is not a valid JSON number"},
        {-std::numeric_limits<double>::infinity(), "The string '-inf' is not a valid JSON number"},
        {std::numeric_limits<double>::quiet_NaN(), "The string 'nan' is not a valid JSON number"},
    };
    for (const Case& c : cases) {
        // Starting from a string makes a partial change visible: a setter that switched the kind
        // or wrote the text before refusing would fail one of the two checks after the throw.
        UniValue v{"keep"};
        EXPECT_EQ(MessageOf<std::runtime_error>([&] { v.assign_double(c.value); }), c.message);
        EXPECT_TRUE(v.is_string());
        EXPECT_EQ(v.text(), "keep");
    }
}

TEST(UniValue, AssignIntegersAtTheLimits)
{
    UniValue v;
    // The smallest int64_t has no positive counterpart in its own type, so its magnitude must be
    // formed as unsigned; negating it as int64_t would overflow.
    v.assign_int64(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(v.text(), "-9223372036854775808");
    v.assign_int64(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(v.text(), "9223372036854775807");
    v.assign_uint64(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(v.text(), "18446744073709551615");
    // Zero still needs one digit, and here it replaces a text of twenty characters, none of which
    // may remain.
    v.assign_uint64(0);
    EXPECT_EQ(v.text(), "0");
    EXPECT_TRUE(v.is_number());
}

// Every digit count, both sides of each power of ten and of each
// eight-digit group, with and without a sign, through the constructors and
// the setters, over a value that held text before: the same text as
// to_chars writes.
TEST(UniValue, IntegerTextsMatchToCharsAtEveryLength)
{
    // 10000000000000000000 is listed by hand because the loop below ends before taking it as a
    // power.
    std::vector<uint64_t> magnitudes{0, 1, 2, 7, 42, 99, 101, 4294967295u, 4294967296u, 1700000000,
                                     86400, 12345678, 123456789, 10000000000000000000u, 9876543210123456789u,
                                     std::numeric_limits<uint64_t>::max()};
    // The bound keeps power * 10 within 64 bits. The last power used is 10^18, whose tenfold 10^19
    // still fits; the step then makes power 10^19, which is above the bound, and the loop stops
    // before a product could wrap.
    for (uint64_t power = 1; power <= std::numeric_limits<uint64_t>::max() / 10; power *= 10) {
        for (const uint64_t m : {power - 1, power, power + 1, power * 10 - 1, power * 3 + 7}) {
            magnitudes.push_back(m);
        }
    }
    // Every two-digit value in every pair of digits, at both alignments.
    for (uint64_t pair = 0; pair < 100; ++pair) {
        // The factor repeats the pair nine times: 42 gives 424242424242424242.
        magnitudes.push_back(pair * 10101010101010101u);
        // This factor repeats the pair eight times and leaves a final zero for the 9, which shifts
        // the pairs by one digit: 42 gives 42424242424242429.
        magnitudes.push_back(pair * 1010101010101010u + 9);
    }
    // Generic, so that signed and unsigned values both go through the matching to_chars. That
    // function writes no terminating zero, hence the string is built up to result.ptr; 32 bytes
    // are ample for the 20 characters a 64-bit integer can need.
    const auto expected = [](auto value) {
        char buf[32];
        const auto result = std::to_chars(buf, buf + sizeof(buf), value);
        return std::string(buf, result.ptr);
    };
    for (const uint64_t m : magnitudes) {
        EXPECT_EQ(UniValue{m}.text(), expected(m));
        // Starting from a longer text checks that the setter replaces it whole and leaves no tail
        // behind the digits.
        UniValue reused{"a text longer than any number's own text"};
        reused.assign_uint64(m);
        EXPECT_EQ(reused.text(), expected(m));
        // Larger magnitudes have no int64_t form. Skipping the rest of the body loses nothing,
        // since such a value is also far beyond the uint32_t check at the end.
        if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
        // The negation cannot overflow, because m is at most the largest int64_t. The smallest
        // int64_t is therefore not reached here; AssignIntegersAtTheLimits covers it.
        for (const int64_t v : {static_cast<int64_t>(m), -static_cast<int64_t>(m)}) {
            EXPECT_EQ(UniValue{v}.text(), expected(v));
            reused.assign_int64(v);
            EXPECT_EQ(reused.text(), expected(v));
            EXPECT_EQ(reused.read_int<int64_t>(), v);
        }
        if (m <= std::numeric_limits<uint32_t>::max()) {
            EXPECT_EQ(UniValue{static_cast<uint32_t>(m)}.text(), expected(m));
        }
    }
}

TEST(UniValue, AssignNumberTextChecksTheStart)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    // The start of the text has to be a JSON number token: "01" fails for its leading zero, "1."
    // for the missing digit after the point, "+1" for the sign. What follows the token is stored
    // too, so "5abc" is kept whole and is refused only when it is read as a number.
    const Case cases[] = {
        {"5", true},      {"-1.5e3", true}, {"1E+05", true}, {"0.50", true},
        {"5abc", true}, // only the first token is looked at
        {"", false},      {"abc", false},   {"01", false},   {"1.", false},
        {"-", false},     {"+1", false},    {"\"1\"", false}, {"inf", false},
    };
    for (const Case& c : cases) {
        // A bool with text "1" is the starting value, so a refused text that changed the kind or
        // the text would show.
        UniValue v{true};
        if (c.accepted) {
            v.assign_number_text(c.text);
            EXPECT_TRUE(v.is_number()) << c.text;
            EXPECT_EQ(v.text(), c.text);
        } else {
            EXPECT_EQ(MessageOf<std::runtime_error>([&] { v.assign_number_text(c.text); }),
                      "The string '" + c.text + "' is not a valid JSON number");
            EXPECT_TRUE(v.is_bool()) << c.text;
            EXPECT_EQ(v.text(), "1");
        }
    }
}

TEST(UniValue, TypeErrorsNameBothKinds)
{
    const UniValue num{1};
    const UniValue str{"s"};
    const UniValue obj{UniValue::JOBJ};
    const UniValue arr{UniValue::JARR};
    const UniValue null;
    struct Case {
        std::function<void()> op;
        std::string message;
    };
    // The kind found is named first and the expected one second. The append_all row has nothing to
    // add and still throws, so the kind is checked whatever the list holds. In the two
    // merge_members rows the array is once the receiver and once the argument, and the message
    // names the array both times.
    const Case cases[] = {
        {[&] { num.get_str(); }, "JSON value of type number is not of expected type string"},
        {[&] { str.read_bool(); }, "JSON value of type string is not of expected type bool"},
        {[&] { str.read_double(); }, "JSON value of type string is not of expected type number"},
        {[&] { null.read_int<int>(); }, "JSON value of type null is not of expected type number"},
        {[&] { str.read_int<uint64_t>(); }, "JSON value of type string is not of expected type number"},
        {[&] { arr.as_object(); }, "JSON value of type array is not of expected type object"},
        {[&] { obj.as_array(); }, "JSON value of type object is not of expected type array"},
        {[&] { arr.member_names(); }, "JSON value of type array is not of expected type object"},
        {[&] { num.require_type(UniValue::JBOOL); }, "JSON value of type number is not of expected type bool"},
        {[&] { UniValue{UniValue::JOBJ}.append(UniValue{1}); },
         "JSON value of type object is not of expected type array"},
        {[&] { UniValue{UniValue::JARR}.append_pair("a", UniValue{1}); },
         "JSON value of type array is not of expected type object"},
        {[&] { UniValue{}.set_member("a", UniValue{1}); }, "JSON value of type null is not of expected type object"},
        {[&] { UniValue{"x"}.append_all({}); }, "JSON value of type string is not of expected type array"},
        {[&] { UniValue{UniValue::JARR}.merge_members(UniValue{UniValue::JOBJ}); },
         "JSON value of type array is not of expected type object"},
        {[&] { UniValue{UniValue::JOBJ}.merge_members(UniValue{UniValue::JARR}); },
         "JSON value of type array is not of expected type object"},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageOf<UniValue::type_error>(c.op), c.message);
}

TEST(UniValue, TypeErrorIsARuntimeError)
{
    // Code that catches std::runtime_error for bad JSON also catches a wrong kind, and does not
    // have to know the nested type.
    EXPECT_THROW(UniValue{1}.get_str(), std::runtime_error);
    // A kind code outside the table has no name, and the error still forms.
    const UniValue odd{static_cast<UniValue::VType>(9)};
    // Code 9 has no name, and its place in the message stays empty, which leaves the two spaces in
    // a row. Building the message must not treat the null name pointer as a string.
    EXPECT_EQ(MessageOf<UniValue::type_error>([&] { odd.require_type(UniValue::JSTR); }),
              "JSON value of type  is not of expected type string");
}

TEST(UniValue, FailedContainerOperationsChangeNothing)
{
    UniValue obj = Object({{"a", UniValue{1}}});
    // The receiver is a proper object here and only the argument has the wrong kind, so the
    // argument has to be checked before anything is added.
    EXPECT_THROW(obj.merge_members(UniValue{UniValue::JARR}), UniValue::type_error);
    EXPECT_THROW(obj.append(UniValue{2}), UniValue::type_error);
    EXPECT_EQ(obj.size(), 1u);
    EXPECT_EQ(obj.member_names(), std::vector<std::string>{"a"});
}

TEST(UniValue, ReadBoolIsTrueOnlyForTextOne)
{
    struct Case {
        UniValue value;
        bool result;
    };
    // The whole text is compared with "1", so "11" and even "true" read as false. A bool with an
    // odd text does not throw; only a wrong kind does.
    const Case cases[] = {
        {UniValue{true}, true},
        {UniValue{false}, false},
        {UniValue{UniValue::JBOOL, "1"}, true},
        {UniValue{UniValue::JBOOL, "0"}, false},
        {UniValue{UniValue::JBOOL, "true"}, false},
        {UniValue{UniValue::JBOOL, "11"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.read_bool(), c.result) << c.value.text();
}

TEST(UniValue, ReadDouble)
{
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // An empty optional stands for a throw. The two ends of the range differ: "1e-400" is too
    // small and quietly becomes 0, while "1e400" is too large and is refused. The whole text must
    // be used up, so a space, a newline or a letter at either end fails. "1\0" is built with an
    // explicit length, since a plain literal would end at the zero byte and read as a good 1.
    const Case cases[] = {
        {"0.1", 0.1},
        {"1E+05", 100000.0},
        {"-1.5e3", -1500.0},
        {"1e-400", 0.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", DBL_MAX},
        // The 16-digit text of DBL_MAX rounds above it and no longer converts.
        {"1.797693134862316e+308", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"\t1", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"0x10", std::nullopt},
        {"1.5abc", std::nullopt},
        {"abc", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const Case& c : cases) {
        const UniValue v{UniValue::JNUM, c.text};
        if (c.value) {
            // Exact comparison is meant: the text has to convert to the same double the compiler
            // makes from the literal, not to one close by.
            EXPECT_EQ(v.read_double(), *c.value) << c.text;
        } else {
            EXPECT_EQ(MessageOf<std::runtime_error>([&] { v.read_double(); }), "JSON double out of range") << c.text;
        }
    }
    const double negative_zero = UniValue{UniValue::JNUM, "-0"}.read_double();
    // 0.0 and -0.0 compare equal, so this line alone would accept a lost sign; signbit is what
    // sees it.
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
}

// Runs a table of texts through read_int for one type, with an empty optional meaning that the
// call throws. A malformed text and a number out of range give the same message, so a caller
// cannot tell them apart by it. The texts are planted through the constructor that does not check
// them.
template <typename T>
void CheckReadInt(const std::vector<std::pair<std::string, std::optional<T>>>& cases)
{
    for (const auto& [text, expected] : cases) {
        const UniValue v{UniValue::JNUM, text};
        if (expected) {
            EXPECT_EQ(v.read_int<T>(), *expected) << text;
        } else {
            EXPECT_EQ(MessageOf<std::runtime_error>([&] { v.read_int<T>(); }), "JSON integer out of range") << text;
        }
    }
}

// Texts that no integer type accepts.
const std::vector<std::string> kNeverIntegers = {"", "-", "+1", " 1", "1 ", "1.0", "1e3", "0x1", "1a", "--1", "-+1"};

// Adds the shared refusals to the cases of one type. Texts on which the types disagree cannot be
// in the shared list: "-0" and "-1" are good for signed types and refused by unsigned ones, so
// tests name them where they matter. T has to be spelled out by callers, as it cannot be deduced
// from a braced list.
template <typename T>
std::vector<std::pair<std::string, std::optional<T>>> WithNeverIntegers(
    std::vector<std::pair<std::string, std::optional<T>>> cases)
{
    for (const std::string& text : kNeverIntegers) cases.emplace_back(text, std::nullopt);
    return cases;
}

TEST(UniValue, ReadIntUint8)
{
    // Reading is looser than assign_number_text about leading zeros: "007" reads as 7, although
    // "01" is refused there. A minus sign is refused for an unsigned type even before a zero.
    CheckReadInt<uint8_t>(WithNeverIntegers<uint8_t>(
        {{"0", 0}, {"255", 255}, {"007", 7}, {"256", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}}));
}

TEST(UniValue, ReadIntUint16)
{
    CheckReadInt<uint16_t>(WithNeverIntegers<uint16_t>({{"65535", 65535}, {"65536", std::nullopt}}));
}

TEST(UniValue, ReadIntInt)
{
    // The negative side reaches one further than the positive, so 2147483648 is good only with a
    // minus. The last text has more digits than any int, which shows that the value decides and
    // not the length.
    CheckReadInt<int>(WithNeverIntegers<int>({{"-0", 0},
                                              {"-2147483648", std::numeric_limits<int>::min()},
                                              {"2147483647", std::numeric_limits<int>::max()},
                                              {"2147483648", std::nullopt},
                                              {"-2147483649", std::nullopt},
                                              {"0000000000000000000042", 42}}));
}

TEST(UniValue, ReadIntUint32)
{
    // -1 has to be refused and not wrap round to 4294967295.
    CheckReadInt<uint32_t>(WithNeverIntegers<uint32_t>(
        {{"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt}}));
}

TEST(UniValue, ReadIntInt64)
{
    CheckReadInt<int64_t>(WithNeverIntegers<int64_t>({{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                                                      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                                                      {"9223372036854775808", std::nullopt},
                                                      {"-9223372036854775809", std::nullopt}}));
}

TEST(UniValue, ReadIntUint64)
{
    // One above the largest value would wrap to 0 in 64-bit arithmetic, so overflow must be
    // noticed while the digits are added up.
    CheckReadInt<uint64_t>(WithNeverIntegers<uint64_t>({{"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                                                        {"18446744073709551616", std::nullopt},
                                                        {"-1", std::nullopt}}));
}

TEST(UniValue, ElementValuesNeedsAContainer)
{
    // Two kinds are acceptable here, so the error has its own wording and does not name one
    // expected type.
    EXPECT_EQ(MessageOf<std::runtime_error>([] { UniValue{"s"}.element_values(); }),
              "JSON value is not an object or array as expected");
    UniValue arr{UniValue::JARR};
    arr.append(UniValue{1});
    arr.append(UniValue{"two"});
    // ASSERT ends the test on a wrong size, because the next line indexes the list.
    ASSERT_EQ(arr.element_values().size(), 2u);
    EXPECT_EQ(arr.element_values()[1].get_str(), "two");
    const UniValue obj = Object({{"k", UniValue{true}}});
    EXPECT_TRUE(obj.element_values().at(0).read_bool());
}

TEST(UniValue, AppendMovesAndAppendAllCopies)
{
    UniValue arr{UniValue::JARR};
    UniValue big{UniValue::JARR};
    for (int i = 0; i < 3; ++i) big.append(UniValue{i});
    // The entry is built from the moved value, so its three numbers go over with it and the source
    // is left an empty array.
    arr.append(std::move(big));
    EXPECT_TRUE(big.is_array()); // moved from: kind kept, lists emptied
    EXPECT_EQ(big.size(), 0u);
    ASSERT_EQ(arr.size(), 1u);
    EXPECT_EQ(arr[0].size(), 3u);

    const std::vector<UniValue> more = {UniValue{"a"}, UniValue{false}};
    arr.append_all(more);
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[1].get_str(), "a");
    EXPECT_TRUE(arr[2].is_bool());
    EXPECT_EQ(more[0].get_str(), "a");

    // Appending an array's own elements doubles it.
    arr.append_all(arr.element_values());
    // The list passed was the array's own, so growth can move the entries while they are being
    // read, and a loop up to a live end would not stop. Three entries must give six, with 3 to 5
    // equal to 0 to 2.
    ASSERT_EQ(arr.size(), 6u);
    EXPECT_EQ(arr[3].size(), 3u);
    EXPECT_EQ(arr[4].get_str(), "a");
    EXPECT_TRUE(arr[5].is_bool());
}

TEST(UniValue, DuplicateNamesAndLookups)
{
    UniValue obj{UniValue::JOBJ};
    obj.append_pair("a", UniValue{1});
    obj.append_pair("b", UniValue{2});
    obj.append_pair("a", UniValue{3});
    // append_pair does not look for an existing name, so both members called "a" are kept.
    EXPECT_EQ(obj.size(), 3u);
    EXPECT_EQ(obj["a"].text(), "1");
    EXPECT_EQ(obj.lookup_key("a").text(), "1");
    // 99 is no valid position here, so it shows whether the index was written. A successful search
    // sets it, and a failed one has to leave it alone.
    size_t index = 99;
    EXPECT_TRUE(obj.find_key_index("a", index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(obj.find_key_index("b", index));
    EXPECT_EQ(index, 1u);
    index = 99;
    EXPECT_FALSE(obj.find_key_index("c", index));
    EXPECT_EQ(index, 99u);
    EXPECT_FALSE(obj.find_key_index("A", index)); // exact byte comparison
    // The name is two bytes long, an "a" and a zero byte, and must not match the one-byte "a"; a
    // comparison that stops at the zero would find it.
    EXPECT_FALSE(obj.find_key_index(std::string("a\0", 2), index));

    std::map<std::string, UniValue> map{{"stale", UniValue{}}};
    obj.copy_members_to_map(map);
    // Two entries, "a" and "b": the map was cleared first, as "stale" is gone. The repeated "a"
    // takes one place only, and here the last value wins, while lookups give the first.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("a").text(), "3"); // the last of repeated names wins
    EXPECT_EQ(map.at("b").text(), "2");

    std::map<std::string, UniValue> untouched{{"keep", UniValue{1}}};
    // Called on an array, the copy does nothing at all: it does not throw and does not even clear
    // the map.
    UniValue{UniValue::JARR}.copy_members_to_map(untouched);
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(UniValue, SetMemberReplacesTheFirstInPlace)
{
    UniValue obj{UniValue::JOBJ};
    obj.set_member("x", UniValue{1});
    obj.set_member("y", UniValue{2});
    obj.append_pair("x", UniValue{3});
    // With two members named "x", only the first gets the new value; it stays at position 0 and
    // the second keeps its 3. Had the name been absent, a member would have been added at the end,
    // as for "z" below.
    obj.set_member("x", UniValue{"new"});
    EXPECT_EQ(obj.member_names(), (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(obj[size_t{0}].get_str(), "new");
    EXPECT_EQ(obj[size_t{2}].text(), "3");
    obj.set_member("z", UniValue{});
    EXPECT_EQ(obj.member_names().back(), "z");
    EXPECT_EQ(obj.size(), 4u);
}

TEST(UniValue, TakeMemberMovesTheFirstOutAndLeavesNull)
{
    UniValue obj{UniValue::JOBJ};
    obj.append_pair("p", Object({{"deep", UniValue{"tree"}}}));
    obj.append_pair("q", UniValue{"text"});
    obj.append_pair("p", UniValue{3});

    // A nested object is taken, so the check covers a whole subtree and not just a text.
    const UniValue taken{obj.take_member("p")};
    EXPECT_EQ(taken.to_json(), R"({"deep":"tree"})");
    // The member stays in its place with a null value; the later member of
    // the same name is not what lookups find now.
    EXPECT_EQ(obj.member_names(), (std::vector<std::string>{"p", "q", "p"}));
    // Lookups stop at the first "p", which is now null, and do not go on to the 3 behind it.
    // Taking a member can thus hide a repeated one but never reveals it.
    EXPECT_TRUE(obj["p"].is_null());
    EXPECT_EQ(obj[size_t{2}].text(), "3");
    EXPECT_EQ(obj.to_json(), R"({"p":null,"q":"text","p":3})");
    // Taken again, the member gives its null.
    EXPECT_TRUE(obj.take_member("p").is_null());

    EXPECT_EQ(obj.take_member("q").get_str(), "text");
    EXPECT_EQ(obj.to_json(), R"({"p":null,"q":null,"p":3})");

    // Nothing to take: null, and the value is unchanged.
    struct Case {
        UniValue value;
        std::string name;
    };
    // Names are matched byte for byte, including length and case. An array does not treat "0" as a
    // position, and a string does not match its own text.
    const std::vector<Case> cases{
        {Object({{"a", UniValue{1}}}), "b"},
        {Object({{"a", UniValue{1}}}), "A"},
        {Object({{"a", UniValue{1}}}), std::string("a\0", 2)},
        {UniValue{UniValue::JOBJ}, "a"},
        {Array({UniValue{1}}), "0"},
        {UniValue{"a"}, "a"},
        {UniValue{}, "a"},
    };
    for (const Case& c : cases) {
        // The call works on a copy, so that c.value remains as the state to compare with.
        UniValue value{c.value};
        EXPECT_TRUE(value.take_member(c.name).is_null()) << c.value.to_json() << " " << c.name;
        EXPECT_EQ(value.to_json(), c.value.to_json());
        EXPECT_EQ(value.kind(), c.value.kind());
    }
}

TEST(UniValue, TakeEntryMovesOutByPosition)
{
    UniValue arr = Array({Object({{"m", UniValue{"x"}}}), UniValue{"s"}, UniValue{7}});
    // The middle entry goes first, to show that nothing closes up: the 7 stays at position 2, and
    // positions held by a caller remain good.
    EXPECT_EQ(arr.take_entry(1).get_str(), "s");
    EXPECT_EQ(arr.to_json(), R"([{"m":"x"},null,7])");
    EXPECT_EQ(arr.take_entry(0).to_json(), R"({"m":"x"})");
    EXPECT_EQ(arr.to_json(), R"([null,null,7])");
    EXPECT_EQ(arr.size(), 3u);
    // Past the end: null, nothing changes.
    EXPECT_TRUE(arr.take_entry(3).is_null());
    EXPECT_EQ(arr.to_json(), R"([null,null,7])");

    // By position an object gives up only the value; the name "b" stays with a null.
    UniValue obj = Object({{"a", UniValue{1}}, {"b", Array({UniValue{2}})}});
    EXPECT_EQ(obj.take_entry(1).to_json(), "[2]");
    EXPECT_EQ(obj.to_json(), R"({"a":1,"b":null})");

    UniValue text{"t"};
    EXPECT_TRUE(text.take_entry(0).is_null());
    EXPECT_EQ(text.get_str(), "t");
    EXPECT_TRUE(UniValue{}.take_entry(0).is_null());

    // A slot taken from may be written again.
    arr.append(UniValue{"later"});
    EXPECT_EQ(arr.to_json(), R"([null,null,7,"later"])");
}

TEST(UniValue, MergeMembersAppendsWithoutChecks)
{
    UniValue a = Object({{"k", UniValue{1}}});
    const UniValue b = Object({{"k", UniValue{2}}, {"m", UniValue{3}}});
    a.merge_members(b);
    EXPECT_EQ(a.member_names(), (std::vector<std::string>{"k", "k", "m"}));
    EXPECT_EQ(a["k"].text(), "1");
    EXPECT_EQ(a[size_t{1}].text(), "2");
    EXPECT_EQ(b.size(), 2u); // taken by value
    // The argument is a separate copy, so the object does not read from the list it is adding to:
    // three members become six.
    a.merge_members(a);
    EXPECT_EQ(a.size(), 6u);
}

TEST(UniValue, LookupsFallBackToTheSharedNull)
{
    UniValue arr{UniValue::JARR};
    arr.append(UniValue{1});
    const UniValue str{"s"};
    const UniValue obj = Object({{"a", UniValue{1}}});
    // Addresses are compared, not contents, since a stored null would look the same as a miss. A
    // failed lookup does not throw; it refers to the one shared null, whether the position, the
    // name or the kind was wrong.
    EXPECT_EQ(&arr[size_t{1}], &g_null_univalue);
    EXPECT_EQ(&str[size_t{0}], &g_null_univalue);
    EXPECT_EQ(&arr["a"], &g_null_univalue);
    EXPECT_EQ(&obj["b"], &g_null_univalue);
    EXPECT_EQ(&obj.lookup_key("b"), &g_null_univalue);
    EXPECT_EQ(&str.lookup_key("a"), &g_null_univalue);
    // A lookup that succeeds refers to the stored entry itself and not to a copy.
    EXPECT_EQ(&arr[size_t{0}], &arr.element_values()[0]);
    EXPECT_EQ(obj[size_t{0}].text(), "1");
    EXPECT_TRUE(g_null_univalue.is_null());
    EXPECT_EQ(g_null_univalue.text(), "");
    EXPECT_EQ(g_null_univalue.size(), 0u);
}

TEST(UniValue, HasMemberKinds)
{
    UniValue obj = Object({{"n", UniValue{1}}, {"s", UniValue{"x"}}, {"n", UniValue{"dup"}}, {"z", UniValue{}}});
    // An object meets an empty list of requirements, but the array at the end does not, so being
    // an object is itself required.
    EXPECT_TRUE(obj.has_member_kinds({}));
    EXPECT_TRUE(obj.has_member_kinds({{"n", UniValue::JNUM}, {"s", UniValue::JSTR}, {"z", UniValue::JNULL}}));
    EXPECT_FALSE(obj.has_member_kinds({{"n", UniValue::JSTR}})); // the first "n" is a number
    // A missing member does not count as null, although looking it up gives a null value; "z"
    // above passes because it is really there.
    EXPECT_FALSE(obj.has_member_kinds({{"missing", UniValue::JNULL}}));
    EXPECT_FALSE(UniValue{UniValue::JARR}.has_member_kinds({}));
}

TEST(UniValue, CopiesAreDeep)
{
    UniValue inner = Object({{"v", UniValue{1}}});
    UniValue outer{UniValue::JARR};
    outer.append(inner);
    UniValue copy = outer;
    UniValue assigned;
    // Assignment to an existing value is a separate operator from the copy construction above,
    // which is why the value is declared first and assigned afterwards.
    assigned = outer;
    outer.reset();
    ASSERT_EQ(copy.size(), 1u);
    // The source was reset before this, so a copy sharing any level of the tree would have lost
    // the inner object.
    EXPECT_EQ(copy[size_t{0}]["v"].text(), "1");
    EXPECT_EQ(assigned[size_t{0}]["v"].text(), "1");
}

TEST(UniValue, MovedFromValuesKeepTheirKind)
{
    UniValue t{true};
    UniValue taken{std::move(t)};
    EXPECT_TRUE(taken.read_bool());
    EXPECT_TRUE(t.is_bool());
    // The kind is still bool but the text has moved away, and an empty text reads as false. A
    // moved-from true therefore does not stay true.
    EXPECT_FALSE(t.read_bool());

    UniValue n{UniValue::JNUM, "12.5"};
    UniValue target{"old"};
    target = std::move(n);
    EXPECT_EQ(target.text(), "12.5");
    EXPECT_TRUE(n.is_number());
    EXPECT_EQ(n.text(), "");
    // Still a number by kind, but its text is now empty, and an empty text is no integer.
    EXPECT_THROW(n.read_int<int>(), std::runtime_error);

    UniValue obj = Object({{"a", UniValue{1}}});
    UniValue obj2 = std::move(obj);
    EXPECT_TRUE(obj.is_object());
    EXPECT_EQ(obj.size(), 0u);
    EXPECT_TRUE(obj.member_names().empty());
    EXPECT_EQ(obj2.size(), 1u);

    // Through the reference the object is moved onto itself. An assignment that emptied its target
    // first would lose the member.
    UniValue& self = obj2;
    obj2 = std::move(self);
    EXPECT_EQ(obj2.size(), 1u);

    // Move construction of empty, short and long texts and of containers:
    // the new value has the text and the entries, the source an empty text
    // and no entries, keeping its kind.
    const std::string long_text(100, 'x');
    const UniValue sources[] = {UniValue{""}, UniValue{"short"}, UniValue{long_text}, UniValue{int64_t{-86400}},
                                Object({{"a", UniValue{"b"}}}), UniValue{UniValue::JARR}, UniValue{}};
    for (const UniValue& original : sources) {
        // Each source is a copy, so the original stays available for comparison after the move.
        UniValue source{original};
        const UniValue moved{std::move(source)};
        EXPECT_EQ(moved.kind(), original.kind());
        EXPECT_EQ(moved.text(), original.text());
        EXPECT_EQ(moved.to_json(), original.to_json());
        EXPECT_EQ(source.kind(), original.kind());
        EXPECT_EQ(source.text(), "");
        EXPECT_EQ(source.size(), 0u);
    }
}

TEST(UniValue, AssignmentFromInsideTheOwnTree)
{
    UniValue tree;
    ASSERT_TRUE(tree.parse_json(R"({"a":{"b":[1,"two",{"c":null}]},"d":true})"));
    UniValue copy = tree;
    // The right side lies inside the tree being replaced. If the old entries were destroyed before
    // the new value was secured, the assignment would read from memory already released.
    copy = copy["a"];
    EXPECT_EQ(copy.to_json(), R"({"b":[1,"two",{"c":null}]})");
    // The same danger with std::move on the right side, one level further down.
    copy = std::move(copy.element_values()[0]);
    EXPECT_EQ(copy.to_json(), R"([1,"two",{"c":null}])");
    // The reference points into copy itself, so after the assignment it no longer names the entry
    // it was bound to and must not be used again.
    const UniValue& inner = copy[2];
    copy = inner;
    EXPECT_EQ(copy.to_json(), R"({"c":null})");
    // The source tree is untouched by all of it.
    EXPECT_EQ(tree.to_json(), R"({"a":{"b":[1,"two",{"c":null}]},"d":true})");
}

TEST(UniValue, ReserveValues)
{
    UniValue arr{UniValue::JARR};
    arr.reserve_values(100);
    EXPECT_GE(arr.element_values().capacity(), 100u);
    UniValue obj{UniValue::JOBJ};
    obj.reserve_values(50);
    EXPECT_GE(obj.element_values().capacity(), 50u);
    // For an object the room has to cover the names as well as the values.
    EXPECT_GE(obj.member_names().capacity(), 50u);
    // The byte count for so many entries does not fit in size_t, so the request has to be refused
    // before it is multiplied out, and the array stays as it was.
    EXPECT_THROW(arr.reserve_values(std::numeric_limits<size_t>::max()), std::length_error);
    EXPECT_EQ(arr.size(), 0u);
}

TEST(UniValue, EmptyingKeepsCapacity)
{
    UniValue arr{UniValue::JARR};
    arr.reserve_values(64);
    const size_t capacity = arr.element_values().capacity();
    arr.reset_to_array();
    // Resetting drops the entries but not the room, so a value filled repeatedly need not allocate
    // again.
    EXPECT_EQ(arr.element_values().capacity(), capacity);
}

TEST(UniValue, RoomKeptAcrossKindsHoldsNoStaleEntries)
{
    // An object's room reused by an array: its old names are gone, the
    // array has none, and an object made from it again has only its own.
    UniValue v = Object({{"a", UniValue{1}}, {"", UniValue{2}}, {"c", UniValue{3}}});
    // One member has the empty name on purpose: an array entry whose unused name slot were
    // searched as a name would answer to "".
    v.reset_to_array();
    v.append(UniValue{"x"});
    v.append_all(std::vector<UniValue>{UniValue{true}, UniValue{}});
    EXPECT_EQ(v.to_json(), R"(["x",true,null])");
    EXPECT_TRUE(v.lookup_key("").is_null());
    EXPECT_TRUE(v.lookup_key("a").is_null());
    size_t index = 7;
    EXPECT_FALSE(v.find_key_index("", index));
    EXPECT_EQ(index, 7u);
    std::string as_object;
    // Writes the value as an object although it is an array. With no names to pair with its
    // entries the result is "{}", so nothing of "a" or "c" comes back.
    v.write_object_json(0, 1, as_object);
    EXPECT_EQ(as_object, "{}");
    const UniValue copy{v};
    EXPECT_EQ(copy.to_json(), R"(["x",true,null])");

    v.reset_to_object();
    v.append_pair("k", UniValue{"v"});
    EXPECT_EQ(v.to_json(), R"({"k":"v"})");
    EXPECT_EQ(v.member_names(), std::vector<std::string>{"k"});

    // An array's room taken over by an object gains names for its members.
    UniValue w{UniValue::JARR};
    // The room is reserved while the value is an array, which has no names to keep, and then has
    // to serve an object that needs them.
    w.reserve_values(8);
    w.append(UniValue{0});
    w.reset_to_object();
    w.append_pair("n", UniValue{1});
    w.set_member("m", UniValue{2});
    EXPECT_EQ(w.to_json(), R"({"n":1,"m":2})");
    EXPECT_GE(w.member_names().capacity(), 2u);
}

TEST(UniValue, EntryListsReadTheEntriesInPlace)
{
    const UniValue obj = Object({{"a", UniValue{1}}, {"b", UniValue{"two"}}});
    const auto names = obj.member_names();
    const auto values = obj.element_values();
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // The comparison covers the length too: a matching first name is not enough.
    EXPECT_FALSE(names == (std::vector<std::string>{"a"}));
    // The same address shows that the list gives access to the stored values and holds no copies,
    // so it is of use only while the object keeps its entries.
    EXPECT_EQ(&values[1], &obj[size_t{1}]);
    EXPECT_EQ(values.at(1).get_str(), "two");
    // at() throws past the end, unlike the lookups on the value itself, which fall back to the
    // shared null.
    EXPECT_THROW(values.at(2), std::out_of_range);
    EXPECT_THROW(names.at(2), std::out_of_range);
    const UniValue empty{UniValue::JOBJ};
    EXPECT_TRUE(empty.member_names().empty());
    // An object that never had a member holds no room at all.
    EXPECT_EQ(empty.element_values().capacity(), 0u);
}

TEST(UniValue, MembersMadeInPlaceEqualMembersMovedIn)
{
    // Each kind of value, with room reserved and without (the growing
    // path), against the same members given as a string and a value.
    const std::string long_name(40, 'n');
    // Nine members are added below, matching the nine reserved, so the reserved run never has to
    // grow while the other one does.
    for (const bool reserved : {true, false}) {
        UniValue in_place{UniValue::JOBJ};
        UniValue moved{UniValue::JOBJ};
        if (reserved) in_place.reserve_values(9);
        in_place.append_pair("i", int64_t{-7});
        in_place.append_pair("u", uint32_t{4000000000});
        in_place.append_pair("b", true);
        in_place.append_pair("d", 0.5);
        in_place.append_pair("s", std::string{"text"});
        // A literal must become a string; a pointer also converts to bool, and the wrong choice
        // would store true.
        in_place.append_pair("c", "literal");
        in_place.append_pair(long_name.c_str(), UniValue{UniValue::JARR});
        const UniValue kept{"copied"};
        in_place.append_pair("v", kept);
        // The kind code has to give an empty object and not the number 1, which is its numeric
        // value.
        in_place.append_pair("a", UniValue::JOBJ);
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, UniValue>>{{"i", UniValue{int64_t{-7}}},
                                                           {"u", UniValue{uint32_t{4000000000}}},
                                                           {"b", UniValue{true}},
                                                           {"d", UniValue{0.5}},
                                                           {"s", UniValue{"text"}},
                                                           {"c", UniValue{"literal"}},
                                                           {long_name, UniValue{UniValue::JARR}},
                                                           {"v", UniValue{"copied"}},
                                                           {"a", UniValue{UniValue::JOBJ}}}) {
            moved.append_pair(std::string{name}, UniValue{value});
        }
        EXPECT_EQ(in_place.to_json(), moved.to_json()) << reserved;
        EXPECT_EQ(in_place.member_names(), moved.member_names()) << reserved;
        EXPECT_EQ(kept.get_str(), "copied");
    }
}

TEST(UniValue, MembersMadeInPlaceFromTheirOwnObject)
{
    // A value and a name taken from the object itself, once with room and
    // once where the object grows (and moves its entries) first.
    for (const size_t room : {size_t{4}, size_t{2}}) {
        // With room for four the third member fits, and with room for two it does not.
        UniValue obj{UniValue::JOBJ};
        obj.reserve_values(room);
        obj.append_pair("first", "a value long enough to live outside the inline room");
        obj.append_pair("second", UniValue{2});
        // Both arguments refer to storage inside obj. When the object grows, the name and the
        // value must be read before the old storage is given up, or the new member would be made
        // from released memory.
        obj.append_pair(obj.member_names()[0].c_str(), obj["first"]);
        EXPECT_EQ(obj.to_json(),
                  R"({"first":"a value long enough to live outside the inline room","second":2,)"
                  R"("first":"a value long enough to live outside the inline room"})")
            << room;
    }
}

TEST(UniValue, FailedInPlaceMemberChangesNothing)
{
    UniValue obj{UniValue::JOBJ};
    obj.reserve_values(4);
    obj.append_pair("kept", UniValue{1});
    // The double is refused while the member is being made, with room already there. Neither the
    // name nor a half-made entry may remain, and the count must still be 1.
    EXPECT_THROW(obj.append_pair("bad", std::numeric_limits<double>::infinity()), std::runtime_error);
    EXPECT_EQ(obj.to_json(), R"({"kept":1})");
    UniValue arr{UniValue::JARR};
    // A bare 1 takes the in-place form, which has to check the kind like the form that is given a
    // UniValue.
    EXPECT_EQ(MessageOf<UniValue::type_error>([&] { arr.append_pair("k", 1); }),
              "JSON value of type array is not of expected type object");
    EXPECT_TRUE(arr.empty());
}

TEST(UniValue, AppendJsonAddsToTheBuffer)
{
    const UniValue obj = Object({{"a", UniValue{1}}, {"b", Object({{"c", UniValue{"d"}}})}});
    // Width 0 and width 2 each have to match to_json of the same width, placed after the text
    // already in the buffer.
    for (const unsigned int width : {0u, 2u}) {
        std::string out{"prefix"};
        obj.append_json(out, width);
        EXPECT_EQ(out, "prefix" + obj.to_json(width)) << width;
    }
    std::string out;
    // The quote and the line break inside the string must come out escaped; in the raw literal
    // below, the backslash and the n are two separate characters.
    UniValue{"q\"\n"}.append_json(out);
    EXPECT_EQ(out, R"("q\"\n")");
}

} // namespace
