/*
 * Tests the intrusive list on stack items: insertion order from every insert call, that linking an
 * already linked item moves it from its old list, NULL handling, and the texts error_string gives.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/llist.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The link is embedded in the item; llist_item_data recovers the item from it.
struct item {
    llist_iterator_t it;
    int value;
};

std::vector<int> values(const llist_t* list)
{
    std::vector<int> out;
    llist_for_each(it, list) out.push_back(llist_item_data(it, item, it)->value);
    return out;
}

TEST(LList, AppendPrependInsertKeepOrder)
{
    llist_t list;
    llist_initialize(&list);
    item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    llist_append(&list, &b.it);
    llist_prepend(&list, &a.it);
    llist_append(&list, &d.it);
    llist_insertBefore(&list, &d.it, &c.it);
    EXPECT_EQ(values(&list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(llist_size(&list), 4u);
    llist_cleanup(&list);
    EXPECT_TRUE(llist_isEmpty(&list));
    // Cleanup unlinks every item and clears each item's list pointer.
    EXPECT_EQ(a.it.list, nullptr);
}

TEST(LList, LinkingALinkedItemMovesIt)
{
    llist_t one, two;
    llist_initialize(&one);
    llist_initialize(&two);
    item a{{}, 1}, b{{}, 2};
    llist_append(&one, &a.it);
    llist_append(&one, &b.it);
    // Appending a linked item removes it from one first.
    llist_append(&two, &a.it);
    EXPECT_EQ(values(&one), (std::vector<int>{2}));
    EXPECT_EQ(values(&two), (std::vector<int>{1}));
    EXPECT_EQ(llist_takeLast(&one), &b.it);
    EXPECT_EQ(llist_takeFirst(&one), nullptr);
    // b was already taken, so taking it again reports false.
    EXPECT_FALSE(llist_iterator_take(&b.it));
}

TEST(LList, NullArgumentsFailWithInvalidParameter)
{
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(llist_append(nullptr, nullptr));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_EQ(llist_first(nullptr), nullptr);
    EXPECT_EQ(llist_size(nullptr), 0u);
}

TEST(Error, TextsCoverRangesAndSystemNumbers)
{
    EXPECT_STREQ(error_string(dmbus_error_not_found), "Not found");
    // A code in the system's range gives the system's own text; one outside every range gives
    // "Unknown error".
    EXPECT_STREQ(error_string(static_cast<dmbus_error_t>(4)), "Interrupted system call");
    EXPECT_STREQ(error_string(static_cast<dmbus_error_t>(0x3ffff)), "Unknown error");
}

} // namespace
