// Notifications as data: type, name, object path and named values.
#include "model.h"

#include <cstdlib>
#include <cstring>

// A value carried by a notification. notification_addParameter links it into the notification's
// list through it, and notification_parameter_destroy unlinks it before freeing, so a parameter
// still in a list can be destroyed directly.
struct _notification_parameter_t {
    llist_iterator_t it{};
    std::string name;
    variant_t value{};
};

// params owns its entries: notification_destroy frees every parameter still linked. type is
// whatever notification_create was given, and 0 is also what notification_type reports for a null
// notification.
struct _notification_t {
    uint32_t type = 0;
    std::string name;
    std::string path;
    llist_t params{};
};

namespace {

// Maps a list link back to its notification parameter. A null link, the end of the list, gives
// null, so the first/next walks stop on null.
notification_parameter_t* paramOf(llist_iterator_t* it)
{
    return it ? llist_item_data(it, notification_parameter_t, it) : nullptr;
}

} // namespace

// guarded turns a failed allocation into a null return with dmbus_error_no_memory set, so no
// exception crosses the C boundary. The list is initialized before the notification is returned,
// so add and destroy work on it at once.
extern "C" notification_t* notification_create(uint32_t type)
{
    return guarded<notification_t*>(nullptr, [&] {
        auto* n = new notification_t;
        n->type = type;
        llist_initialize(&n->params);
        return n;
    });
}

// A null appName fails with dmbus_error_invalid_parameter. A notification whose name cannot be set
// is destroyed, so the caller gets either a named notification or null.
static notification_t* named(uint32_t type, const char* appName)
{
    if (!appName) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    notification_t* n = notification_create(type);
    if (n && !notification_setName(n, appName)) {
        notification_destroy(n);
        return nullptr;
    }
    return n;
}

extern "C" notification_t* notification_createApplicationStarted(const char* appName)
{
    return named(notify_application_started, appName);
}

extern "C" notification_t* notification_createApplicationStopping(const char* appName)
{
    return named(notify_application_stopping, appName);
}

// Each parameter is copied with variant_copy and appended in walk order, so the copy keeps the
// order. ok stops the loop at the first failure, and the partly built copy is then destroyed.
extern "C" notification_t* notification_copy(const notification_t* n)
{
    if (!n) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    notification_t* copy = notification_create(n->type);
    if (!copy)
        return nullptr;
    bool ok = notification_setName(copy, n->name.c_str()) && notification_setObjectPath(copy, n->path.c_str());
    for (notification_parameter_t* p = notification_firstParameter(n); ok && p; p = notification_nextParameter(p)) {
        notification_parameter_t* c = notification_parameter_createVariant(p->name.c_str(), &p->value);
        ok = c && notification_addParameter(copy, c);
    }
    if (!ok) {
        notification_destroy(copy);
        return nullptr;
    }
    return copy;
}

// Takes parameters off the front one at a time, so each is already unlinked when
// notification_parameter_destroy frees it. A null notification is ignored.
extern "C" void notification_destroy(notification_t* n)
{
    if (!n)
        return;
    while (llist_iterator_t* it = llist_takeFirst(&n->params))
        notification_parameter_destroy(paramOf(it));
    delete n;
}

// Assignment copies the text, so the caller keeps its own string. An allocation failure returns
// false with dmbus_error_no_memory.
extern "C" bool notification_setName(notification_t* n, const char* name)
{
    if (!n || !name)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        n->name = name;
        return true;
    });
}

extern "C" bool notification_setObjectPath(notification_t* n, const char* path)
{
    if (!n || !path)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        n->path = path;
        return true;
    });
}

extern "C" uint32_t notification_type(const notification_t* n)
{
    return n ? n->type : 0;
}

// Points into the notification's own string. It stays valid until the name is set again or the
// notification is destroyed.
extern "C" const char* notification_name(const notification_t* n)
{
    return n ? n->name.c_str() : nullptr;
}

extern "C" const char* notification_objectPath(const notification_t* n)
{
    return n ? n->path.c_str() : nullptr;
}

// A null value leaves the parameter's variant default-initialized; any other value is copied. A
// failed copy returns null, and make_unique frees the half-built parameter.
extern "C" notification_parameter_t* notification_parameter_createVariant(const char* name, const variant_t* value)
{
    if (!name) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return guarded<notification_parameter_t*>(nullptr, [&]() -> notification_parameter_t* {
        auto p = std::make_unique<notification_parameter_t>();
        p->name = name;
        if (value && !variant_copy(&p->value, value))
            return nullptr;
        return p.release();
    });
}

// The parameter is made with no value, then *value is taken over bitwise. The source is zeroed and
// re-initialized as unknown, so cleaning it up later frees nothing the parameter now owns. If
// creation fails, *value stays with the caller untouched.
notification_parameter_t* dm::notificationValueTaking(const char* name, variant_t* value)
{
    notification_parameter_t* p = notification_parameter_createVariant(name, nullptr);
    if (p) {
        p->value = *value;
        std::memset(value, 0, sizeof *value);
        variant_initialize(value, variant_type_unknown);
    }
    return p;
}

// The text goes into a temporary char variant, which is copied into the parameter and cleaned up
// on every path. A failed variant_setChar yields null.
extern "C" notification_parameter_t* notification_parameter_create(const char* name, const char* textValue)
{
    if (!name || !textValue) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    variant_t v{};
    notification_parameter_t* p = variant_setChar(&v, textValue) ? notification_parameter_createVariant(name, &v)
                                                                 : nullptr;
    variant_cleanup(&v);
    return p;
}

extern "C" void notification_parameter_destroy(notification_parameter_t* param)
{
    if (!param)
        return;
    llist_iterator_take(&param->it);
    variant_cleanup(&param->value);
    delete param;
}

// The parameter is appended, so later parameters come after earlier ones in the walks and in
// notification_copy.
extern "C" bool notification_addParameter(notification_t* n, notification_parameter_t* param)
{
    if (!n || !param)
        return dm::fail(dmbus_error_invalid_parameter);
    return llist_append(&n->params, &param->it);
}

extern "C" notification_parameter_t* notification_firstParameter(const notification_t* n)
{
    return n ? paramOf(llist_first(&n->params)) : nullptr;
}

extern "C" notification_parameter_t* notification_nextParameter(const notification_parameter_t* param)
{
    return param ? paramOf(llist_iterator_next(&param->it)) : nullptr;
}

// A linear walk in the order parameters were added: with duplicate names the first one added is
// returned. Null arguments give null without setting dmbus_error.
extern "C" notification_parameter_t* notification_getParameter(const notification_t* n, const char* name)
{
    if (!n || !name)
        return nullptr;
    for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
        if (p->name == name)
            return p;
    }
    return nullptr;
}

extern "C" const char* notification_parameter_name(const notification_parameter_t* param)
{
    return param ? param->name.c_str() : nullptr;
}

// Unlike the other getters here, a null parameter also sets dmbus_error_invalid_parameter. The
// text is whatever variant_char makes of the stored value.
extern "C" char* notification_parameter_value(const notification_parameter_t* param)
{
    if (!param) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return variant_char(&param->value);
}

// A mutable pointer to the stored value: writes through it change the notification itself.
extern "C" variant_t* notification_parameter_variant(notification_parameter_t* param)
{
    return param ? &param->value : nullptr;
}
