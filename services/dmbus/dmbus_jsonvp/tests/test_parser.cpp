/*
 * Checks jsonvp_parseString, mostly by parsing a text and writing the tree back, with "NULL"
 * standing for a refused text. The table fixes what is accepted: only an array or object at the
 * top, and only the first document, with trailing text ignored. It also fixes how strings with a
 * NUL are cut, integer ranges and the depth limit. Direct tests cover the JSON-to-variant type
 * mapping and that a second round trip of the output is stable. Others check that trace lines
 * report byte counts and errors without the parsed text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jsonvp_test_util.h"

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string output; // "NULL": no tree
};

// gtest prints a failing parameter through PrintTo; printing only the name keeps large inputs such
// as the 200000-bracket case out of the log.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ParseString : public ::testing::TestWithParam<Case> {};

TEST_P(ParseString, WritesBack)
{
    EXPECT_EQ(roundTrip(GetParam().input), GetParam().output);
}

// n opening then n closing brackets form an array nested n levels deep, e.g. deep(2) is [[]].
const std::string deep(size_t n)
{
    return std::string(n, '[') + std::string(n, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseString,
    ::testing::Values(
        Case{"mixed", R"({"a":[1,-1,1.5,true,false,null,"x\"y"],"a":{}})",
             R"({"a":[1,-1,1.5,true,false,null,"x\"y"],"a":{}})"},
        Case{"empty_array", "[]", "[]"}, Case{"empty_object", "{}", "{}"},
        Case{"spaces", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
        Case{"scalar_number", "5", "NULL"}, Case{"scalar_string", "\"s\"", "NULL"},
        Case{"scalar_true", "true", "NULL"}, Case{"scalar_null", "null", "NULL"},
        Case{"empty", "", "NULL"}, Case{"blank", "   \n", "NULL"},
        Case{"comment", "/*c*/{}", "NULL"},
        Case{"nul_in_string", R"({"k":"a\u0000b"})", R"({"k":"a"})"},
        Case{"nul_in_key", R"({"a\u0000b":1})", R"({"a":1})"},
        Case{"two_documents", R"({} {"b":1})", "{}"},
        Case{"trailing_text", "[1] garbage", "[1]"},
        Case{"cut", "[1,", "NULL"}, Case{"cut_string", R"({"a":"x)", "NULL"},
        Case{"bad_token", "[1,x]", "NULL"}, Case{"unclosed_map_in_array", "[{]", "NULL"},
        Case{"duplicate_keys", R"({"k":1,"k":"two","k":[3]})", R"({"k":1,"k":"two","k":[3]})"},
        Case{"escapes", R"(["\n\t\/\\\u00e9\ud83d\ude00"])",
             "[\"\\n\\t/\\\\\xc3\xa9\xf0\x9f\x98\x80\"]"},
        // String bytes are not checked as UTF-8.
        Case{"invalid_utf8", "[\"\xff\xfe\"]", "[\"\xff\xfe\"]"},
        Case{"int64_limits", "[9223372036854775807,-9223372036854775807]",
             "[9223372036854775807,-9223372036854775807]"},
        // Every value the writer writes for the two 64-bit types reads back;
        // what lies beyond them is refused.
        Case{"beyond_int64", "[9223372036854775808,18446744073709551615]",
             "[9223372036854775808,18446744073709551615]"},
        Case{"lowest_int64", "[-9223372036854775808]", "[-9223372036854775808]"},
        Case{"beyond_uint64", "[18446744073709551616]", "NULL"},
        Case{"below_int64", "[-9223372036854775809]", "NULL"},
        Case{"negative_zero", "[-0]", "[0]"},
        Case{"double_overflow", "[1e999]", "NULL"},
        Case{"exponent", "[1e3,-2.5E-3,0.1]", "[1000.0,-0.0025,0.1]"},
        Case{"depth_limit", deep(JSONVP_MAX_DEPTH), deep(JSONVP_MAX_DEPTH)},
        Case{"too_deep", deep(JSONVP_MAX_DEPTH + 1), "NULL"},
        Case{"very_deep_open", std::string(200000, '['), "NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseString, NullTextGivesNull)
{
    EXPECT_EQ(jsonvp_parseString(nullptr), nullptr);
}

TEST(ParseString, MapsJsonTypesToVariantTypes)
{
    // Non-negative integers become uint64 and negative ones int64, while null maps to the unknown
    // type.
    VariantPtr root(jsonvp_parseString(R"({"u":1,"n":-1,"d":1.5,"b":true,"z":null,"s":"t","l":[],"m":{}})"));
    ASSERT_TRUE(root);
    ASSERT_EQ(variant_type(root.get()), variant_type_map);
    struct Expect {
        const char* key;
        variant_type_t type;
    } expected[] = {{"u", variant_type_uint64}, {"n", variant_type_int64},
                    {"d", variant_type_double}, {"b", variant_type_bool},
                    {"z", variant_type_unknown}, {"s", variant_type_string},
                    {"l", variant_type_array},  {"m", variant_type_map}};
    // Walking the map from its first item checks that keys keep the order in which they were
    // written.
    variant_map_iterator_t* item = variant_map_first(variant_da_map(root.get()));
    for (const auto& e : expected) {
        ASSERT_NE(item, nullptr) << e.key;
        EXPECT_STREQ(variant_map_iterator_key(item), e.key);
        EXPECT_EQ(variant_type(variant_map_iterator_data(item)), e.type) << e.key;
        item = variant_map_iterator_next(item);
    }
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(variant_int64(variant_map_iterator_data(
                  variant_map_find(variant_da_map(root.get()), "n"))),
              -1);
}

TEST(ParseString, RoundTripOfMixedDocumentIsStable)
{
    std::string doc = "{";
    // Each member's value kind is chosen by i % 7. For example, i = 2 gives "k2":2.25e-3, i = 7
    // gives "k7":7000021, and i = 6 gives a nested array with an object.
    for (int i = 0; i < 50; ++i) {
        if (i)
            doc += ",";
        doc += "\"k" + std::to_string(i) + "\":";
        switch (i % 7) {
        case 0: doc += std::to_string(i * 1000003); break;
        case 1: doc += "-" + std::to_string(i); break;
        case 2: doc += std::to_string(i) + ".25e-3"; break;
        case 3: doc += (i % 2) ? "true" : "false"; break;
        case 4: doc += "null"; break;
        case 5: doc += "\"s\\\"" + std::to_string(i) + "\\u001b\""; break;
        default: doc += "[{\"x\":[" + std::to_string(i) + ",{}]},[]]"; break;
        }
    }
    doc += "}";
    // The first pass normalises the text, for instance exponents into plain decimals. The second
    // pass must reproduce that normalised text exactly.
    std::string once = roundTrip(doc);
    ASSERT_NE(once, "NULL");
    EXPECT_EQ(roundTrip(once), once);
}

TEST(ParseString, TracesByteCountsNotInput)
{
    TraceCapture trace;
    VariantPtr root(jsonvp_parseString(R"({"password":"hunter2"})"));
    ASSERT_TRUE(root);
    EXPECT_EQ(trace.count("hunter2"), 0u);
    // 22 is the byte length of the input text, which is traced in place of its content.
    EXPECT_EQ(trace.count("parsing 22 bytes"), 1u);
    EXPECT_EQ(trace.count("parse complete 0"), 1u);
    // The reset after the document and the final cleanup.
    EXPECT_EQ(trace.count("Stack is empy, nothing to clean"), 2u);
}

TEST(ParseString, ErrorTraceHoldsNoInput)
{
    TraceCapture trace;
    // The stray token after the string value makes the JSON parser fail; exactly one error line is
    // traced, and the string does not appear in it.
    EXPECT_EQ(jsonvp_parseString(R"({"password":"hunter2" x})"), nullptr);
    EXPECT_EQ(trace.count("hunter2"), 0u);
    EXPECT_EQ(trace.count("yajl error: "), 1u);
}

TEST(ParseString, TopLevelScalarTracesStackError)
{
    TraceCapture trace;
    // A top-level scalar is refused through the variant stack, which traces its own error once.
    EXPECT_EQ(jsonvp_parseString("42"), nullptr);
    EXPECT_EQ(trace.count("error in variant stack"), 1u);
}

} // namespace
