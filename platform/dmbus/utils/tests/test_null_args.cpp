// Every public call of the utilities, given NULL where it needs an object:
// the failure value, dmbus_error = invalid_parameter, no crash.
#include <dmbus/utils/error.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/string.h>
#include <dmbus/utils/tree.h>
#include <dmbus/utils/uri.h>
#include <dmbus/utils/variant.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Objects set up for the rows that pass NULL in another place.
struct objects {
    // A table of rows, each calling one public utility function with NULL where it needs an object
    // and comparing the result with that call's failure value. The test runs every row against a
    // fresh set of objects, then checks that dmbus_error became invalid_parameter and that the
    // objects passed beside the NULL stayed empty and untyped. The ROW macro turns each call into
    // a lambda and keeps its source text for failure messages. A second test checks that normal
    // ends, such as stepping past the last item or taking from an empty container, leave a pending
    // error code untouched.
    string_t s{};
    // sl, l, vl and vm are all checked with llist_isEmpty after each row, so a row that wrongly
    // linked something into one of them fails.
    string_list_t sl{};
    llist_t l{};
    // A bare, unlinked link that rows hand over as the item to insert; no row may leave it in a
    // list.
    llist_iterator_t it{};
    tree_item_t node{};
    // v has no initialize call; value-initialization must already read as variant_type_unknown,
    // which the loop checks after every row.
    variant_t v{};
    variant_list_t vl{};
    variant_map_t vm{};
    // Each container is initialized so rows that pass a real object next to the NULL hand over a
    // valid one.
    objects()
    {
        // s starts empty; after every row its buffer must still read as "".
        string_initialize(&s, 0);
        string_list_initialize(&sl);
        llist_initialize(&l);
        tree_item_initialize(&node);
        variant_list_initialize(&vl);
        variant_map_initialize(&vm);
    }
    // Runs at the end of every row's iteration, releasing whatever the row may have put into the
    // objects.
    ~objects()
    {
        string_cleanup(&s);
        string_list_cleanup(&sl);
        llist_cleanup(&l);
        tree_item_cleanup(&node);
        // v is released even though only value-initialized, so cleanup must accept a zeroed
        // variant.
        variant_cleanup(&v);
        variant_list_cleanup(&vl);
        variant_map_cleanup(&vm);
    }
};

// One call to check: its source text and a lambda running it.
struct row {
    // Source text of the call, printed when the row fails.
    const char* call;
    // True when the call gave its failure value.
    std::function<bool(objects&)> failed;
};

// (void) o quiets the unused parameter in rows that pass only NULL; doubles compare exactly, which
// holds for the 0.0 failure value.
#define ROW(expr, failure) row{#expr, [](objects& o) { (void) o; return (expr) == (failure); }}

// Every row gets a fresh objects, so one row's effects cannot reach the next.
const std::vector<row> rows = {
    // errors
    row{"error_string(bad code)", [](objects&) {
            // A code outside every known one must still give a non-empty text.
            const char* t = error_string(static_cast<dmbus_error_t>(0x7ffff));
            // The loop demands invalid_parameter after every row, so this row sets it by hand.
            dmbus_error = dmbus_error_invalid_parameter; // a text, never a failure
            return t != nullptr && *t != '\0';
        }},
    // llist
    ROW(llist_initialize(nullptr), false),
    ROW(llist_first(nullptr), nullptr),
    ROW(llist_last(nullptr), nullptr),
    ROW(llist_iterator_next(nullptr), nullptr),
    ROW(llist_iterator_prev(nullptr), nullptr),
    ROW(llist_iterator_list(nullptr), nullptr),
    ROW(llist_append(nullptr, &o.it), false),
    ROW(llist_append(&o.l, nullptr), false),
    ROW(llist_prepend(nullptr, &o.it), false),
    ROW(llist_prepend(&o.l, nullptr), false),
    ROW(llist_insertBefore(&o.l, nullptr, nullptr), false),
    ROW(llist_insertAfter(nullptr, nullptr, &o.it), false),
    ROW(llist_iterator_take(nullptr), false),
    ROW(llist_takeFirst(nullptr), nullptr),
    ROW(llist_takeLast(nullptr), nullptr),
    ROW(llist_size(nullptr), 0u),
    ROW(llist_isEmpty(nullptr), true),
    // string_t
    ROW(string_initialize(nullptr, 8), false),
    ROW(string_buffer(nullptr), nullptr),
    ROW(string_length(nullptr), 0u),
    ROW(string_isEmpty(nullptr), true),
    ROW(string_fromChar(nullptr, "x"), false),
    ROW(string_copy(nullptr, &o.s), false),
    ROW(string_copy(&o.s, nullptr), false),
    ROW(string_append(nullptr, "x"), false),
    ROW(string_appendLength(&o.s, nullptr, 3), false),
    ROW(string_appendFormat(nullptr, "%d", 1), false),
    ROW(string_prepend(nullptr, "x"), false),
    ROW(string_replaceChar(nullptr, "a", "b"), false),
    ROW(string_replaceChar(&o.s, nullptr, "b"), false),
    ROW(string_replaceChar(&o.s, "a", nullptr), false),
    ROW(string_fromInt8(nullptr, 1), false),
    ROW(string_fromInt16(nullptr, 1), false),
    ROW(string_fromInt32(nullptr, 1), false),
    ROW(string_fromUInt8(nullptr, 1), false),
    ROW(string_fromUInt16(nullptr, 1), false),
    ROW(string_fromUInt32(nullptr, 1), false),
    ROW(string_fromUInt64(nullptr, 1), false),
    ROW(string_join(nullptr, &o.sl, ","), false),
    ROW(string_join(&o.s, nullptr, ","), false),
    // string_list_t
    ROW(string_list_initialize(nullptr), false),
    ROW(string_list_append(nullptr, nullptr), false),
    ROW(string_list_append(&o.sl, nullptr), false),
    ROW(string_list_appendChar(&o.sl, nullptr), false),
    ROW(string_list_appendChar(nullptr, "x"), false),
    ROW(string_list_first(nullptr), nullptr),
    ROW(string_list_last(nullptr), nullptr),
    ROW(string_list_iterator_next(nullptr), nullptr),
    ROW(string_list_takeFirst(nullptr), nullptr),
    ROW(string_list_takeLast(nullptr), nullptr),
    ROW(string_list_size(nullptr), 0u),
    ROW(string_list_splitChar(nullptr, "a,b", ",", strlist_skip_empty_parts, string_case_sensitive), false),
    ROW(string_list_splitChar(&o.sl, nullptr, ",", strlist_skip_empty_parts, string_case_sensitive), false),
    ROW(string_list_splitChar(&o.sl, "a,b", nullptr, strlist_skip_empty_parts, string_case_sensitive), false),
    ROW(string_list_splitChar(&o.sl, "a,b", "", strlist_skip_empty_parts, string_case_sensitive), false),
    ROW(string_list_contains(nullptr, &o.s), false),
    ROW(string_list_contains(&o.sl, nullptr), false),
    ROW(string_list_containsChar(&o.sl, nullptr), false),
    ROW(string_list_iterator_create(nullptr), nullptr),
    ROW(string_list_iterator_createFromChar(nullptr), nullptr),
    ROW(string_list_iterator_data(nullptr), nullptr),
    // tree
    ROW(tree_item_initialize(nullptr), false),
    ROW(tree_item_appendChild(nullptr, &o.node), false),
    ROW(tree_item_appendChild(&o.node, nullptr), false),
    ROW(tree_item_takeChild(nullptr), false),
    ROW(tree_item_takeFirstChild(nullptr), nullptr),
    ROW(tree_item_parent(nullptr), nullptr),
    ROW(tree_item_firstChild(nullptr), nullptr),
    ROW(tree_item_lastChild(nullptr), nullptr),
    ROW(tree_item_nextSibling(nullptr), nullptr),
    ROW(tree_item_prevSibling(nullptr), nullptr),
    ROW(tree_item_hasChildren(nullptr), false),
    // uri
    ROW(uri_parse(nullptr), nullptr),
    ROW(uri_getScheme(nullptr), nullptr),
    ROW(uri_getHost(nullptr), nullptr),
    ROW(uri_getPort(nullptr), nullptr),
    ROW(uri_getPath(nullptr), nullptr),
    // variant
    ROW(variant_initialize(nullptr, variant_type_map), false),
    ROW(variant_initialize(&o.v, static_cast<variant_type_t>(20)), false),
    ROW(variant_copy(nullptr, &o.v), false),
    ROW(variant_copy(&o.v, nullptr), false),
    ROW(variant_setType(nullptr, variant_type_string), false),
    ROW(variant_setChar(nullptr, "x"), false),
    ROW(variant_setString(nullptr, &o.s), false),
    ROW(variant_setString(&o.v, nullptr), false),
    ROW(variant_setBool(nullptr, true), false),
    ROW(variant_setInt8(nullptr, 1), false),
    ROW(variant_setInt16(nullptr, 1), false),
    ROW(variant_setInt32(nullptr, 1), false),
    ROW(variant_setInt64(nullptr, 1), false),
    ROW(variant_setUInt8(nullptr, 1), false),
    ROW(variant_setUInt16(nullptr, 1), false),
    ROW(variant_setUInt32(nullptr, 1), false),
    ROW(variant_setUInt64(nullptr, 1), false),
    ROW(variant_setDouble(nullptr, 1.0), false),
    ROW(variant_setDateTime(nullptr, nullptr), false),
    ROW(variant_setDateTime(&o.v, nullptr), false),
    ROW(variant_setFd(nullptr, -1), false),
    ROW(variant_setByteArray(nullptr, "ab", 2), false),
    ROW(variant_setReference(nullptr, &o.v), false),
    ROW(variant_setArrayReference(nullptr, &o.vl), false),
    ROW(variant_setMapReference(nullptr, &o.vm), false),
    ROW(variant_setListCopy(nullptr, &o.vl), false),
    ROW(variant_setListCopy(&o.v, nullptr), false),
    ROW(variant_setListMove(nullptr, &o.vl), false),
    ROW(variant_setMapCopy(nullptr, &o.vm), false),
    ROW(variant_setMapCopy(&o.v, nullptr), false),
    ROW(variant_setMapMove(nullptr, &o.vm), false),
    ROW(variant_setMapMove(&o.v, nullptr), false),
    ROW(variant_bool(nullptr), false),
    ROW(variant_int8(nullptr), 0),
    ROW(variant_int16(nullptr), 0),
    ROW(variant_int32(nullptr), 0),
    ROW(variant_int64(nullptr), 0),
    ROW(variant_uint8(nullptr), 0u),
    ROW(variant_uint16(nullptr), 0u),
    ROW(variant_uint32(nullptr), 0u),
    ROW(variant_uint64(nullptr), 0u),
    ROW(variant_double(nullptr), 0.0),
    ROW(variant_fd(nullptr), -1),
    ROW(variant_char(nullptr), nullptr),
    ROW(variant_toBool(nullptr, &o.v), false),
    ROW(variant_toBool(reinterpret_cast<bool*>(&o.s), nullptr), false),
    ROW(variant_toInt8(nullptr, &o.v), false),
    ROW(variant_toInt16(nullptr, &o.v), false),
    ROW(variant_toInt32(nullptr, &o.v), false),
    ROW(variant_toInt64(nullptr, &o.v), false),
    ROW(variant_toUInt8(nullptr, &o.v), false),
    ROW(variant_toUInt16(nullptr, &o.v), false),
    ROW(variant_toUInt32(nullptr, &o.v), false),
    ROW(variant_toUInt64(nullptr, &o.v), false),
    ROW(variant_toDouble(nullptr, &o.v), false),
    ROW(variant_toChar(nullptr, &o.v), false),
    ROW(variant_toString(&o.s, nullptr), false),
    ROW(variant_toDateTime(nullptr, &o.v), false),
    ROW(variant_da_char(nullptr), nullptr),
    ROW(variant_da_list(nullptr), nullptr),
    ROW(variant_da_map(nullptr), nullptr),
    ROW(variant_da_variant(nullptr), nullptr),
    ROW(variant_da_byteArray(nullptr, nullptr), nullptr),
    // variant lists
    ROW(variant_list_initialize(nullptr), false),
    ROW(variant_list_append(nullptr, nullptr), false),
    ROW(variant_list_append(&o.vl, nullptr), false),
    ROW(variant_list_prepend(&o.vl, nullptr), false),
    ROW(variant_list_add(nullptr, &o.v), false),
    ROW(variant_list_addChar(nullptr, "x"), false),
    ROW(variant_list_addChar(&o.vl, nullptr), false),
    ROW(variant_list_addBool(nullptr, true), false),
    ROW(variant_list_addInt32(nullptr, 1), false),
    ROW(variant_list_addInt64(nullptr, 1), false),
    ROW(variant_list_addUInt32(nullptr, 1), false),
    ROW(variant_list_addUInt64(nullptr, 1), false),
    ROW(variant_list_addDouble(nullptr, 1.0), false),
    ROW(variant_list_addListMove(nullptr, &o.vl), false),
    ROW(variant_list_addListMove(&o.vl, nullptr), false),
    ROW(variant_list_addMapMove(nullptr, &o.vm), false),
    ROW(variant_list_addMapMove(&o.vl, nullptr), false),
    ROW(variant_list_first(nullptr), nullptr),
    ROW(variant_list_last(nullptr), nullptr),
    ROW(variant_list_iterator_next(nullptr), nullptr),
    ROW(variant_list_iterator_prev(nullptr), nullptr),
    ROW(variant_list_takeFirst(nullptr), nullptr),
    ROW(variant_list_size(nullptr), 0u),
    ROW(variant_list_isEmpty(nullptr), true),
    ROW(variant_list_iterator_createChar(nullptr), nullptr),
    ROW(variant_list_iterator_data(nullptr), nullptr),
    ROW(variant_list(nullptr), nullptr),
    // variant maps
    ROW(variant_map_initialize(nullptr), false),
    ROW(variant_map_append(nullptr, nullptr), false),
    ROW(variant_map_append(&o.vm, nullptr), false),
    ROW(variant_map_add(nullptr, "k", &o.v), false),
    ROW(variant_map_add(&o.vm, nullptr, &o.v), false),
    ROW(variant_map_addChar(&o.vm, "k", nullptr), false),
    ROW(variant_map_addChar(&o.vm, nullptr, "x"), false),
    ROW(variant_map_addBool(nullptr, "k", true), false),
    ROW(variant_map_addBool(&o.vm, nullptr, true), false),
    ROW(variant_map_addInt32(nullptr, "k", 1), false),
    ROW(variant_map_addInt64(nullptr, "k", 1), false),
    ROW(variant_map_addUInt32(nullptr, "k", 1), false),
    ROW(variant_map_addUInt64(nullptr, "k", 1), false),
    ROW(variant_map_addDouble(nullptr, "k", 1.0), false),
    ROW(variant_map_addListMove(&o.vm, "k", nullptr), false),
    ROW(variant_map_addListMove(nullptr, "k", &o.vl), false),
    ROW(variant_map_addMapMove(&o.vm, "k", nullptr), false),
    ROW(variant_map_first(nullptr), nullptr),
    ROW(variant_map_last(nullptr), nullptr),
    ROW(variant_map_iterator_next(nullptr), nullptr),
    ROW(variant_map_iterator_prev(nullptr), nullptr),
    ROW(variant_map_find(nullptr, "k"), nullptr),
    ROW(variant_map_find(&o.vm, nullptr), nullptr),
    ROW(variant_map_size(nullptr), 0u),
    ROW(variant_map_isEmpty(nullptr), true),
    ROW(variant_map_iterator_create(nullptr, &o.v), nullptr),
    ROW(variant_map_iterator_key(nullptr), nullptr),
    ROW(variant_map_iterator_data(nullptr), nullptr),
};

TEST(NullArguments, FailWithInvalidParameter)
{
    for (const row& r : rows) {
        // A new set of objects per row; its destructor releases them when the iteration ends.
        objects o;
        // Reset so a code left by an earlier row cannot make this row pass.
        dmbus_error = dmbus_error_none;
        EXPECT_TRUE(r.failed(o)) << r.call;
        // The message names the call, since all rows share these two checks.
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter) << r.call;
        // The objects passed beside the NULL are left as they were.
        EXPECT_TRUE(llist_isEmpty(&o.sl) && llist_isEmpty(&o.l) && llist_isEmpty(&o.vl) && llist_isEmpty(&o.vm))
            << r.call;
        // Rows passing NULL as the source must leave the destination variant untyped.
        EXPECT_EQ(variant_type(&o.v), variant_type_unknown) << r.call;
        // An initialized empty string gives "", not NULL.
        EXPECT_STREQ(string_buffer(&o.s), "") << r.call;
    }

    // The release calls take NULL like free() does.
    llist_cleanup(nullptr);
    string_cleanup(nullptr);
    string_clear(nullptr);
    string_list_cleanup(nullptr);
    string_list_clear(nullptr);
    string_list_iterator_destroy(nullptr);
    tree_item_cleanup(nullptr);
    uri_destroy(nullptr);
    // Each release call must return without crashing; dmbus_error is not examined afterwards.
    variant_cleanup(nullptr);
    variant_list_cleanup(nullptr);
    variant_list_iterator_destroy(nullptr);
    variant_map_cleanup(nullptr);
    variant_map_iterator_destroy(nullptr);
}

} // namespace

namespace {

// Walking to the end and emptying containers are no failures: an error code
// a caller is about to report survives them.
TEST(NullArguments, NormalEndsLeaveTheErrorAlone)
{
    // One item in each list, so stepping from the first item reaches the end at once.
    string_list_t sl;
    string_list_initialize(&sl);
    string_list_appendChar(&sl, "a");
    variant_list_t vl;
    variant_list_initialize(&vl);
    variant_list_addChar(&vl, "x");
    tree_item_t root, child;
    tree_item_initialize(&root);
    tree_item_initialize(&child);
    // child sits under root with no siblings and no children of its own.
    tree_item_appendChild(&root, &child);

    // Any code other than none would do; it must come out unchanged at the end.
    dmbus_error = dmbus_error_not_found;
    // Stepping past the last item is an end, not a failure, so it returns NULL without setting an
    // error.
    EXPECT_EQ(string_list_iterator_next(string_list_first(&sl)), nullptr);
    EXPECT_EQ(variant_list_iterator_next(variant_list_first(&vl)), nullptr);
    // child has no next sibling and no children; both lookups are normal ends.
    EXPECT_EQ(tree_item_nextSibling(&child), nullptr);
    EXPECT_EQ(tree_item_firstChild(&child), nullptr);
    // Cleanup empties the lists but leaves them initialized, so the takes below act on valid,
    // empty lists.
    string_list_cleanup(&sl);
    variant_list_cleanup(&vl);
    EXPECT_EQ(string_list_takeFirst(&sl), nullptr);
    EXPECT_EQ(variant_list_takeFirst(&vl), nullptr);
    // The variant list is handed straight to the llist layer, which variant_list_cleanup itself
    // relies on.
    EXPECT_EQ(llist_takeLast(&vl), nullptr);
    EXPECT_EQ(tree_item_takeFirstChild(&child), nullptr);
    tree_item_cleanup(&root);
    tree_item_cleanup(&child);
    // None of the calls above may have replaced the pending code.
    EXPECT_EQ(dmbus_error, dmbus_error_not_found);
}

} // namespace
