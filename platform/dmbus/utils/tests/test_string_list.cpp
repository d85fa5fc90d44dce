/*
 * Exercises string_list_t, a list of string_t items held in iterator nodes, through a fixture that
 * initializes an empty list before each test and cleans it up afterwards. The texts helper
 * flattens a list into a vector by following string_list_first and string_list_iterator_next, so
 * expectations compare the whole content at once. The tests cover splitting with empty parts kept
 * or skipped, joining with a separator, exact membership, moving nodes between lists, and taking
 * nodes off either end and destroying them. Null arguments must report
 * dmbus_error_invalid_parameter.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Returns the item texts in list order; an empty list gives an empty vector.
Texts texts(const string_list_t* list)
{
    Texts out;
    for (auto* it = string_list_first(list); it; it = string_list_iterator_next(it))
        out.emplace_back(string_buffer(string_list_iterator_data(it)));
    return out;
}

struct List : ::testing::Test {
    string_list_t list{};
    void SetUp() override { ASSERT_TRUE(string_list_initialize(&list)); }
    void TearDown() override { string_list_cleanup(&list); }
};

struct SplitRow {
    const char* text;
    const char* sep;
    strlist_split_t split;
    string_case_t cs;
    Texts expected;
};

TEST_F(List, SplitTable)
{
    // Short aliases keep each table row on one line.
    const auto keep = strlist_keep_empty_parts, skip = strlist_skip_empty_parts;
    const auto exact = string_case_sensitive, any = string_case_insensitive;
    // In keep mode n separators give n+1 parts, e.g. ",admin,,users," has 4 commas and gives 5
    // parts; skip mode drops the empty ones, and empty text gives one empty part or none. Matches
    // do not overlap: "a::b:::c" split by "::" matches at offsets 1 and 4, which leaves ":c".
    const SplitRow rows[] = {
        {"admin,users,guests", ",", skip, any, {"admin", "users", "guests"}},
        {",admin,,users,", ",", skip, any, {"admin", "users"}},
        {",admin,,users,", ",", keep, any, {"", "admin", "", "users", ""}},
        {" a , b ", ",", skip, exact, {" a ", " b "}},     // no trimming
        {"", ",", skip, any, {}},
        {"", ",", keep, any, {""}},
        {",,,", ",", skip, any, {}},
        {"single", ",", skip, any, {"single"}},
        {"aXbxc", "x", keep, exact, {"aXb", "c"}},
        {"aXbxc", "x", keep, any, {"a", "b", "c"}},        // case only for the separator
        {"a::b:::c", "::", keep, exact, {"a", "b", ":c"}},
    };
    for (const auto& r : rows) {
        // The list is cleared between rows because a split appends after items already present, as
        // the next test shows.
        string_list_clear(&list);
        ASSERT_TRUE(string_list_splitChar(&list, r.text, r.sep, r.split, r.cs)) << r.text;
        EXPECT_EQ(texts(&list), r.expected) << "\"" << r.text << "\" by \"" << r.sep << "\"";
    }
}

TEST_F(List, SplitAppendsAfterExistingItems)
{
    string_list_appendChar(&list, "first");
    ASSERT_TRUE(string_list_splitChar(&list, "b,c", ",", strlist_skip_empty_parts, string_case_sensitive));
    EXPECT_EQ(texts(&list), (Texts{"first", "b", "c"}));
    dmbus_error = dmbus_error_none;
    // An empty separator fails and leaves the three existing items in place.
    EXPECT_FALSE(string_list_splitChar(&list, "a", "", strlist_skip_empty_parts, string_case_sensitive));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_EQ(string_list_size(&list), 3u);
}

TEST_F(List, JoinTable)
{
    // The separator goes only between items, so one item gives no separator and two empty items
    // give a lone comma.
    const std::pair<Texts, std::string> rows[] = {
        {{"a"}, "a"},
        {{"a", "b", "c"}, "a,b,c"},
        {{"", ""}, ","},
    };
    for (const auto& [items, expected] : rows) {
        string_list_clear(&list);
        for (const auto& t : items)
            string_list_appendChar(&list, t.c_str());
        string_t s;
        // Reserving 1024 bytes up front still yields empty text before the join.
        string_initialize(&s, 1024);
        EXPECT_TRUE(string_join(&s, &list, ","));
        EXPECT_EQ(string_buffer(&s), expected);
        string_cleanup(&s);
    }
}

TEST_F(List, JoinOfAnEmptyListIsFalseAndLeavesTheText)
{
    string_t s;
    string_initialize(&s, 0);
    string_fromChar(&s, "keep");
    dmbus_error = dmbus_error_none;
    // On an empty list join returns false and leaves s alone. With one item it appends after the
    // old text, so "keep" becomes "keepx".
    EXPECT_FALSE(string_join(&s, &list, ","));
    EXPECT_STREQ(string_buffer(&s), "keep");
    string_list_appendChar(&list, "x");
    EXPECT_TRUE(string_join(&s, &list, ","));
    EXPECT_STREQ(string_buffer(&s), "keepx");
    string_cleanup(&s);
}

TEST_F(List, ContainsIsExact)
{
    // Membership compares whole texts with case: another case or a prefix does not match, while an
    // empty item matches empty text.
    string_list_appendChar(&list, "Admin");
    string_list_appendChar(&list, "");
    string_t probe;
    string_initialize(&probe, 0);
    string_fromChar(&probe, "Admin");
    EXPECT_TRUE(string_list_contains(&list, &probe));
    string_fromChar(&probe, "admin");
    EXPECT_FALSE(string_list_contains(&list, &probe));
    EXPECT_FALSE(string_list_containsChar(&list, "Adm"));
    EXPECT_TRUE(string_list_containsChar(&list, ""));
    string_cleanup(&probe);
}

TEST_F(List, AppendMovesAnItemLinkedElsewhere)
{
    string_list_t other;
    string_list_initialize(&other);
    string_list_appendChar(&other, "a");
    string_list_appendChar(&other, "b");
    string_list_appendChar(&list, "z");
    string_list_iterator_t* a = string_list_first(&other);
    // string_list_append links the node itself. A node still in other is first unlinked from it,
    // so other keeps only "b".
    ASSERT_TRUE(string_list_append(&list, a));
    EXPECT_EQ(texts(&other), (Texts{"b"}));
    EXPECT_EQ(texts(&list), (Texts{"z", "a"}));
    string_list_cleanup(&other);
    // After cleanup the list reports size zero.
    EXPECT_EQ(string_list_size(&other), 0u);
}

TEST_F(List, TakeAndDestroy)
{
    // Skip mode yields the three items a, b and c. takeLast and takeFirst unlink a node and hand
    // it to the caller, which destroys it.
    string_list_splitChar(&list, "a/b/c", "/", strlist_skip_empty_parts, string_case_sensitive);
    string_list_iterator_t* last = string_list_takeLast(&list);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(string_buffer(string_list_iterator_data(last)), "c");
    string_list_iterator_destroy(last);
    string_list_iterator_t* first = string_list_takeFirst(&list);
    // The node's text can also be read through its data member.
    EXPECT_STREQ(string_buffer(&first->data), "a");
    string_list_iterator_destroy(first);
    EXPECT_EQ(texts(&list), (Texts{"b"}));
    string_list_iterator_destroy(string_list_first(&list)); // destroy also unlinks
    // With the last node destroyed, the list is empty: first is null and takeLast returns null.
    EXPECT_EQ(string_list_first(&list), nullptr);
    EXPECT_EQ(string_list_takeLast(&list), nullptr);
}

TEST_F(List, ItemCreationCopiesTheText)
{
    string_t src;
    string_initialize(&src, 0);
    string_fromChar(&src, "value");
    // create copies src into the new node, so changing src afterwards leaves the item's text as it
    // was.
    string_list_iterator_t* item = string_list_iterator_create(&src);
    ASSERT_NE(item, nullptr);
    string_fromChar(&src, "changed");
    string_list_append(&list, item);
    EXPECT_EQ(texts(&list), (Texts{"value"}));
    // append links the very node created above, not a copy of it.
    EXPECT_EQ(string_list_last(&list), item);
    string_cleanup(&src);
}

TEST(ListArguments, NullArgumentsFailWithInvalidParameter)
{
    auto check = [](bool result) {
        EXPECT_FALSE(result);
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
        dmbus_error = dmbus_error_none;
    };
    string_list_t list;
    string_list_initialize(&list);
    string_t s;
    string_initialize(&s, 0);
    check(string_list_initialize(nullptr));
    check(string_list_append(&list, nullptr));
    check(string_list_appendChar(nullptr, "x"));
    check(string_list_splitChar(&list, nullptr, ",", strlist_skip_empty_parts, string_case_sensitive));
    check(string_list_contains(&list, nullptr));
    check(string_join(&s, nullptr, ","));
    check(string_join(&s, &list, nullptr));
    // Calls that return pointers are wrapped in != nullptr so the same check applies; a null
    // result counts as failure.
    check(string_list_iterator_createFromChar(nullptr) != nullptr);
    check(string_list_iterator_data(nullptr) != nullptr);
    // Destroy, cleanup and the read accessors accept null, returning null where they return
    // anything.
    string_list_iterator_destroy(nullptr);
    string_list_cleanup(nullptr);
    EXPECT_EQ(string_list_first(nullptr), nullptr);
    EXPECT_EQ(string_list_iterator_next(nullptr), nullptr);
    string_cleanup(&s);
}

} // namespace
