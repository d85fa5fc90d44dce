/*
 * Tests for the variant list and map containers. A fixture initializes one list and one map before
 * each test and cleans them up afterwards. Helpers flatten containers into strings by walking
 * their iterators and reading each value through variant_char. The tests check insertion order and
 * repeated keys, copy against move semantics, unlinked items made by the create functions,
 * conversion of any value to a list, and how reference variants are followed, copied and cleaned
 * up.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/variant.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Tests that move the fixture's contents elsewhere leave the containers empty, and TearDown still
// cleans them up.
struct list_fixture : ::testing::Test {
    variant_list_t list{};
    variant_map_t map{};
    void SetUp() override
    {
        variant_list_initialize(&list);
        variant_map_initialize(&map);
    }
    void TearDown() override
    {
        variant_list_cleanup(&list);
        variant_map_cleanup(&map);
    }
};

std::string text(const variant_t* v)
{
    char* t = variant_char(v);
    std::string s = t ? t : "<none>";
    free(t);
    return s;
}

// Values in iterator order, from first through next.
std::vector<std::string> texts(const variant_list_t* list)
{
    std::vector<std::string> out;
    for (variant_list_iterator_t* i = variant_list_first(list); i; i = variant_list_iterator_next(i))
        out.push_back(text(variant_list_iterator_data(i)));
    return out;
}

// Entries as "key=value" in map order, with repeated keys kept as separate entries.
std::vector<std::string> entries(const variant_map_t* map)
{
    std::vector<std::string> out;
    for (variant_map_iterator_t* i = variant_map_first(map); i; i = variant_map_iterator_next(i))
        out.push_back(std::string(variant_map_iterator_key(i)) + "=" + text(variant_map_iterator_data(i)));
    return out;
}

using VariantMap = list_fixture;
using VariantList = list_fixture;

TEST_F(VariantMap, RepeatedKeyGivesASecondItem)
{
    ASSERT_TRUE(variant_map_addChar(&map, "name", "first"));
    ASSERT_TRUE(variant_map_addUInt32(&map, "id", 7));
    // A null value gives an untyped item.
    variant_map_iterator_t* item = variant_map_iterator_create("name", nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(variant_type(variant_map_iterator_data(item)), variant_type_unknown);
    ASSERT_TRUE(variant_map_append(&map, item));
    EXPECT_EQ(variant_map_last(&map), item);
    // The value is set after appending, by reaching the item through variant_map_last.
    ASSERT_TRUE(variant_setChar(variant_map_iterator_data(variant_map_last(&map)), "second"));

    EXPECT_EQ(entries(&map), (std::vector<std::string>{"name=first", "id=7", "name=second"}));
    // find returns the earliest match, "first", not the appended "second".
    EXPECT_STREQ(variant_da_char(variant_map_iterator_data(variant_map_find(&map, "name"))), "first");
    // Key lookup is case-sensitive.
    EXPECT_EQ(variant_map_find(&map, "Name"), nullptr);
    EXPECT_EQ(variant_map_size(&map), 3u);
}

// The key buffer is changed and the value cleaned up after creation, so the checks prove the item
// holds its own copies.
TEST_F(VariantMap, ItemCopiesKeyAndValue)
{
    char key[] = "key";
    variant_t value{};
    variant_setChar(&value, "v");
    variant_map_iterator_t* item = variant_map_iterator_create(key, &value);
    variant_cleanup(&value);
    key[0] = 'X';
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(variant_map_iterator_key(item), "key");
    EXPECT_STREQ(variant_da_char(variant_map_iterator_data(item)), "v");
    // The item was never appended, so nothing else would free it.
    variant_map_iterator_destroy(item); // never linked

    // Reset first so the next check proves that create set the error.
    dmbus_error = dmbus_error_none;
    EXPECT_EQ(variant_map_iterator_create(nullptr, nullptr), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    // A null value or a null item is refused and leaves the map empty.
    EXPECT_FALSE(variant_map_addChar(&map, "k", nullptr));
    EXPECT_FALSE(variant_map_append(&map, nullptr));
    EXPECT_TRUE(variant_map_isEmpty(&map));
}

// The list's nodes are relinked into the map's new value rather than copied.
TEST_F(VariantMap, AddListMoveTakesTheItems)
{
    variant_list_addChar(&list, "admins");
    variant_list_addChar(&list, "users");
    variant_list_iterator_t* first = variant_list_first(&list);
    ASSERT_TRUE(variant_map_addBool(&map, "enable", true));
    ASSERT_TRUE(variant_map_addListMove(&map, "groups", &list));
    EXPECT_TRUE(variant_list_isEmpty(&list));
    variant_list_t* moved = variant_da_list(variant_map_iterator_data(variant_map_last(&map)));
    ASSERT_NE(moved, nullptr);
    // Pointer equality shows the original node now sits in the moved list.
    EXPECT_EQ(variant_list_first(moved), first); // the same items, not copies
    EXPECT_EQ(texts(moved), (std::vector<std::string>{"admins", "users"}));
}

TEST_F(VariantList, MoveAndCopySetters)
{
    variant_list_addUInt64(&list, 1);
    variant_list_addChar(&list, "two");
    variant_list_iterator_t* first = variant_list_first(&list);

    variant_t copy{};
    ASSERT_TRUE(variant_setListCopy(&copy, &list));
    // The source is changed after the copy, so the unchanged copy proves it is independent.
    ASSERT_TRUE(variant_setChar(variant_list_iterator_data(first), "changed"));
    EXPECT_EQ(texts(variant_da_list(&copy)), (std::vector<std::string>{"1", "two"}));

    variant_t moved{};
    ASSERT_TRUE(variant_setListMove(&moved, &list));
    EXPECT_TRUE(variant_list_isEmpty(&list));
    EXPECT_EQ(variant_list_first(variant_da_list(&moved)), first);
    // The moved node's link now names its new list, so later unlinking acts on that list.
    EXPECT_EQ(llist_iterator_list(&first->it), variant_da_list(&moved));

    // A list copied from its own variant's list.
    ASSERT_TRUE(variant_setListCopy(&moved, variant_da_list(&moved)));
    // Copying a variant's own list into it keeps the contents intact.
    EXPECT_EQ(texts(variant_da_list(&moved)), (std::vector<std::string>{"changed", "two"}));

    variant_map_addInt32(&map, "a", -1);
    ASSERT_TRUE(variant_setMapCopy(&copy, &map));
    ASSERT_TRUE(variant_setMapMove(&moved, &map));
    EXPECT_TRUE(variant_map_isEmpty(&map));
    EXPECT_EQ(entries(variant_da_map(&copy)), entries(variant_da_map(&moved)));
    // Both variants own their containers, and the fixture does not clean them up.
    variant_cleanup(&copy);
    variant_cleanup(&moved);
}

TEST_F(VariantList, CreatedItemsAreUnlinkedAndTyped)
{
    struct row {
        variant_list_iterator_t* item;
        variant_type_t type;
        std::string text;
    } rows[] = {
        {variant_list_iterator_create(nullptr), variant_type_unknown, ""},
        {variant_list_iterator_createBool(false), variant_type_bool, "false"},
        {variant_list_iterator_createChar("t"), variant_type_string, "t"},
        {variant_list_iterator_createDouble(2.5), variant_type_double, "2.5"},
        {variant_list_iterator_createUInt64(UINT64_MAX), variant_type_uint64, "18446744073709551615"},
        {variant_list_iterator_createInt64(-3), variant_type_int64, "-3"},
        {variant_list_iterator_createListMove(nullptr), variant_type_array, "<none>"},
        {variant_list_iterator_createMapMove(nullptr), variant_type_map, "<none>"},
    };
    for (row& r : rows) {
        ASSERT_NE(r.item, nullptr);
        EXPECT_EQ(llist_iterator_list(&r.item->it), nullptr);
        EXPECT_EQ(variant_type(variant_list_iterator_data(r.item)), r.type);
        EXPECT_EQ(text(variant_list_iterator_data(r.item)), r.text);
        ASSERT_TRUE(variant_list_append(&list, r.item));
    }
    EXPECT_EQ(variant_list_size(&list), std::size(rows));
    // rows[6] is the ListMove(nullptr) item, and its list exists but is empty.
    EXPECT_TRUE(variant_list_isEmpty(variant_da_list(variant_list_iterator_data(rows[6].item))));

    // An item appended to another list moves there.
    variant_list_t other;
    variant_list_initialize(&other);
    // Appending a linked item first takes it out of its old list, so the size drops from 8 to 7.
    ASSERT_TRUE(variant_list_append(&other, rows[0].item));
    EXPECT_EQ(variant_list_size(&list), std::size(rows) - 1);
    // Destroying a linked item also unlinks it, which leaves other empty.
    variant_list_iterator_destroy(rows[0].item);
    EXPECT_TRUE(variant_list_isEmpty(&other));
    // Unlike create(nullptr), a null string gives no item at all.
    EXPECT_EQ(variant_list_iterator_createChar(nullptr), nullptr);
}

TEST_F(VariantList, AddCopiesAndMapMoveEmptiesTheMap)
{
    variant_t v{};
    variant_setChar(&v, "copied");
    // variant_list_add copies v, so the later change and cleanup of v do not reach the list.
    ASSERT_TRUE(variant_list_add(&list, &v));
    variant_setChar(&v, "changed later");
    variant_cleanup(&v);
    variant_map_addChar(&map, "name", "x");
    ASSERT_TRUE(variant_list_addMapMove(&list, &map));
    EXPECT_TRUE(variant_map_isEmpty(&map));
    variant_list_iterator_t* last = variant_list_last(&list);
    EXPECT_EQ(entries(variant_da_map(variant_list_iterator_data(last))), (std::vector<std::string>{"name=x"}));
    EXPECT_EQ(texts(&list).front(), "copied");
}

TEST_F(VariantList, ListOfAnyValue)
{
    variant_t v{};
    struct row {
        const char* what;
        bool (*fill)(variant_t*, variant_list_t*);
        std::vector<std::string> items;
    } rows[] = {
        {"untyped", [](variant_t* v, variant_list_t*) { return variant_initialize(v, variant_type_unknown); }, {}},
        {"scalar", [](variant_t* v, variant_list_t*) { return variant_setInt16(v, -4); }, {"-4"}},
        {"array",
         [](variant_t* v, variant_list_t*) {
             // The array is built in place: initialize first, then add to the variant's own list.
             return variant_initialize(v, variant_type_array) && variant_list_addChar(variant_da_list(v), "a")
                 && variant_list_addBool(variant_da_list(v), true);
         },
         {"a", "true"}},
        {"array reference", [](variant_t* v, variant_list_t* l) { return variant_setArrayReference(v, l); },
         {"x", "9"}},
        {"byte array", [](variant_t* v, variant_list_t*) { return variant_setByteArray(v, "\x00\x07\xff", 3); },
         {"0", "7", "255"}},
        {"empty byte array", [](variant_t* v, variant_list_t*) { return variant_setByteArray(v, "", 0); }, {}},
    };
    variant_list_addChar(&list, "x");
    variant_list_addInt32(&list, 9);
    // v is reused across rows, and the cleanup at the end of each pass leaves it ready for the
    // next fill.
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.fill(&v, &list));
        variant_list_t* made = variant_list(&v);
        ASSERT_NE(made, nullptr);
        // The result is always a new list, even for the array reference whose own list is the
        // fixture list.
        EXPECT_NE(made, variant_da_list(&v));
        EXPECT_EQ(texts(made), r.items);
        // variant_list returns a heap list, so the test cleans up its items and then frees the
        // struct.
        variant_list_cleanup(made);
        free(made);
        variant_cleanup(&v);
    }
}

TEST_F(VariantList, ReferencesAreFollowedAndCopiedAsTheirTarget)
{
    variant_list_addChar(&list, "item");
    variant_map_addUInt32(&map, "n", 5);

    variant_t arrayRef{}, mapRef{}, target{}, ref{}, refToRef{};
    ASSERT_TRUE(variant_setArrayReference(&arrayRef, &list));
    ASSERT_TRUE(variant_setMapReference(&mapRef, &map));
    EXPECT_EQ(variant_da_list(&arrayRef), &list);
    EXPECT_EQ(variant_da_map(&mapRef), &map);
    // Asking for the wrong container type gives null.
    EXPECT_EQ(variant_da_map(&arrayRef), nullptr);

    // A plain reference to an array variant reaches the array's list.
    ASSERT_TRUE(variant_setListCopy(&target, &list));
    ASSERT_TRUE(variant_setReference(&ref, &target));
    ASSERT_TRUE(variant_setReference(&refToRef, &ref));
    // da_variant gives the direct target, while da_list follows both levels down to the array.
    EXPECT_EQ(variant_da_variant(&ref), &target);
    EXPECT_EQ(variant_da_list(&refToRef), variant_da_list(&target));

    // Copies own what the reference pointed at.
    variant_t copy{};
    // The copy takes the target's type and contents, not the reference itself, so it outlives the
    // target's cleanup.
    ASSERT_TRUE(variant_copy(&copy, &refToRef));
    EXPECT_EQ(variant_type(&copy), variant_type_array);
    variant_cleanup(&target);
    EXPECT_EQ(texts(variant_da_list(&copy)), (std::vector<std::string>{"item"}));
    // Copying into a variant that already holds an array replaces it, and the map copy outlives
    // the fixture map's cleanup.
    ASSERT_TRUE(variant_copy(&copy, &mapRef));
    EXPECT_EQ(variant_type(&copy), variant_type_map);
    variant_map_cleanup(&map);
    EXPECT_EQ(entries(variant_da_map(&copy)), (std::vector<std::string>{"n=5"}));
    variant_cleanup(&copy);

    // A reference to nothing reads as untyped; its copy is untyped.
    variant_t nothing{};
    ASSERT_TRUE(variant_setReference(&nothing, nullptr));
    EXPECT_EQ(text(&nothing), "");
    ASSERT_TRUE(variant_copy(&copy, &nothing));
    EXPECT_EQ(variant_type(&copy), variant_type_unknown);

    // A cycle of references ends instead of hanging.
    variant_t a{}, b{};
    variant_setReference(&a, &b);
    variant_setReference(&b, &a);
    // Following the cycle a→b→a stops: accessors give null or 0, and the copy fails.
    EXPECT_EQ(variant_da_list(&a), nullptr);
    EXPECT_EQ(variant_uint32(&a), 0u);
    EXPECT_FALSE(variant_copy(&copy, &a));

    // Cleaning a reference leaves its target alone.
    variant_cleanup(&arrayRef);
    EXPECT_EQ(texts(&list), (std::vector<std::string>{"item"}));
    variant_cleanup(&mapRef);
    variant_cleanup(&ref);
    variant_cleanup(&refToRef);
}

} // namespace
