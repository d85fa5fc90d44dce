/*
 * Builds a list of owned strings on top of the intrusive linked list. Each heap item pairs an
 * embedded list node with a string_t; the list functions work on the node, and these wrappers map
 * the results back to items. Items added to a list are owned by it and are freed by cleanup, clear
 * or destroy. Splitting and joining build their results aside, so a failure partway leaves the
 * caller's list or string unchanged.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

bool invalid()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

// Null stays null, so an empty list or the end of iteration gives a null item.
string_list_iterator_t* itemOf(llist_iterator_t* it)
{
    return it ? llist_item_data(it, string_list_iterator_t, it) : nullptr;
}

string_list_iterator_t* newItem(const char* text, size_t length)
{
    // calloc leaves the node's list pointer null, which the linked list requires of a node not yet
    // in any list.
    auto* item = static_cast<string_list_iterator_t*>(calloc(1, sizeof(string_list_iterator_t)));
    if (!item) {
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    // Copies exactly length bytes, so text need not be terminated there; split relies on this for
    // parts of a larger string.
    if (!string_initialize(&item->data, 0) || !string_appendLength(&item->data, text, length)) {
        free(item);
        return nullptr;
    }
    return item;
}

void destroyAll(llist_t* list)
{
    while (llist_iterator_t* it = llist_takeFirst(list))
        string_list_iterator_destroy(itemOf(it));
}

} // namespace

extern "C" {

string_list_iterator_t* string_list_iterator_createFromChar(const char* text)
{
    if (!text) {
        invalid();
        return nullptr;
    }
    return newItem(text, strlen(text));
}

string_list_iterator_t* string_list_iterator_create(const string_t* text)
{
    if (!text) {
        invalid();
        return nullptr;
    }
    return string_list_iterator_createFromChar(string_buffer(text));
}

string_t* string_list_iterator_data(string_list_iterator_t* item)
{
    if (!item) {
        invalid();
        return nullptr;
    }
    return &item->data;
}

void string_list_iterator_destroy(string_list_iterator_t* item)
{
    if (!item)
        return;
    // Unlinks first, so destroying an item that is still in a list leaves that list consistent.
    llist_iterator_take(&item->it);
    string_cleanup(&item->data);
    free(item);
}

bool string_list_initialize(string_list_t* list) { return llist_initialize(list); }

void string_list_cleanup(string_list_t* list)
{
    if (list)
        destroyAll(list);
}

// Same as cleanup: every item is freed, and the list is left empty and usable.
void string_list_clear(string_list_t* list) { string_list_cleanup(list); }

bool string_list_append(string_list_t* list, string_list_iterator_t* item)
{
    if (!list || !item)
        return invalid();
    // An item already in another list is moved, not shared.
    return llist_append(list, &item->it);
}

bool string_list_appendChar(string_list_t* list, const char* text)
{
    if (!list || !text)
        return invalid();
    string_list_iterator_t* item = string_list_iterator_createFromChar(text);
    if (!item)
        return false;
    return llist_append(list, &item->it);
}

string_list_iterator_t* string_list_first(const string_list_t* list) { return itemOf(llist_first(list)); }
string_list_iterator_t* string_list_last(const string_list_t* list) { return itemOf(llist_last(list)); }

string_list_iterator_t* string_list_iterator_next(const string_list_iterator_t* item)
{
    if (!item) {
        invalid();
        return nullptr;
    }
    return itemOf(item->it.next);
}

string_list_iterator_t* string_list_takeFirst(string_list_t* list) { return itemOf(llist_takeFirst(list)); }
string_list_iterator_t* string_list_takeLast(string_list_t* list) { return itemOf(llist_takeLast(list)); }

size_t string_list_size(const string_list_t* list) { return llist_size(list); }

bool string_list_splitChar(string_list_t* list, const char* text, const char* separator,
                           strlist_split_t split, string_case_t cs)
{
    if (!list || !text || !separator || !*separator)
        return invalid();
    if ((split != strlist_keep_empty_parts && split != strlist_skip_empty_parts) ||
        (cs != string_case_sensitive && cs != string_case_insensitive))
        return invalid();
    size_t sepLength = strlen(separator);
    auto matches = [&](const char* p) {
        return cs == string_case_insensitive ? strncasecmp(p, separator, sepLength) == 0
                                             : strncmp(p, separator, sepLength) == 0;
    };
    // Parts go to a private list first so that a failure appends nothing.
    llist_t parts;
    llist_initialize(&parts);
    const char* start = text;
    const char* p = text;
    // Walks one character at a time, and a part ends at each separator match and at the
    // terminator. For "a,,b" with "," this gives "a", "", "b" when keeping empty parts and "a",
    // "b" when skipping them. An empty text gives one empty part or none.
    for (;;) {
        bool atEnd = *p == '\0';
        if (!atEnd && !matches(p)) {
            ++p;
            continue;
        }
        size_t length = static_cast<size_t>(p - start);
        if (length > 0 || split == strlist_keep_empty_parts) {
            string_list_iterator_t* item = newItem(start, length);
            if (!item) {
                destroyAll(&parts);
                return false;
            }
            llist_append(&parts, &item->it);
        }
        if (atEnd)
            break;
        // Skips the whole separator so its characters never start the next part.
        p += sepLength;
        start = p;
    }
    // Moves the parts, in order, after any items the list already had.
    while (llist_iterator_t* it = llist_takeFirst(&parts))
        llist_append(list, it);
    return true;
}

bool string_list_containsChar(const string_list_t* list, const char* text)
{
    if (!list || !text)
        return invalid();
    llist_for_each(it, list)
    {
        // Requires an exact, case-sensitive match on the full text.
        if (strcmp(string_buffer(&itemOf(it)->data), text) == 0)
            return true;
    }
    return false;
}

bool string_list_contains(const string_list_t* list, const string_t* text)
{
    if (!list || !text)
        return invalid();
    return string_list_containsChar(list, string_buffer(text));
}

bool string_join(string_t* string, const string_list_t* list, const char* sep)
{
    if (!string || !list || !sep)
        return invalid();
    // An empty list returns false without setting dmbus_error and leaves the string untouched.
    if (llist_isEmpty(list))
        return false;
    // Build aside so that a failure leaves the string as it was.
    string_t joined;
    string_initialize(&joined, 0);
    // The string's current text becomes the prefix: "x:" joined with "a", "b" and "," gives
    // "x:a,b".
    bool ok = string_append(&joined, string_buffer(string));
    bool first = true;
    llist_for_each(it, list)
    {
        if (!ok)
            break;
        if (!first)
            ok = string_append(&joined, sep);
        first = false;
        ok = ok && string_append(&joined, string_buffer(&itemOf(it)->data));
    }
    if (!ok) {
        string_cleanup(&joined);
        return false;
    }
    // Frees the old buffer and takes over the joined buffer; joined itself is not cleaned up
    // afterwards.
    string_cleanup(string);
    *string = joined;
    return true;
}

} // extern "C"
