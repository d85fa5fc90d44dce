/* What one D-Bus message may cost when it becomes bus values, measured
 * before anything is converted; and the heap given back after large ones.
 * The dbus-daemon admits messages of 32 MiB and more, and a value of the
 * bus costs some 64 bytes, so a message of small values would otherwise
 * cost the bridge many times its size. */
#include "dbus_dmbus.h"

#include "dbus_refusals.h"
#include "dmbus_bridge.h"

#include <dmbus/sl/timer.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>

namespace {

struct Tally {
    size_t values = 0;
    size_t bytes = 0;
    bool over() const { return values > DBUS_DMBUS_MAX_VALUES || bytes > DBUS_DMBUS_MAX_BYTES; }
};

/* Heap handled since it was last given back, and in this pass. */
size_t handled = 0;
size_t handledNow = 0;
/* Giving back is worth its walk of the heap after this much. */
constexpr size_t kGiveBackAfter = 1024 * 1024;
/* ... and once nothing was handled for this long: a large message is read
 * over many passes, and the pages given back between two would be faulted
 * in again for the next. */
constexpr int64_t kQuietMs = 1000;
int64_t handledAt = 0; /* the last pass that handled some */
dmbus_timer_t* quietTimer = nullptr;
bool quietArmed = false;

void on_quiet(dmbus_timer_t*, void*);

void arm_quiet(int64_t now)
{
    if (!quietTimer && (quietTimer = dmbus_timer_create()) != nullptr) {
        dmbus_timer_setHandler(quietTimer, on_quiet);
    }
    quietArmed = quietTimer && dmbus_timer_start(quietTimer, uint32_t(std::max<int64_t>(handledAt + kQuietMs - now, 1)));
}

void on_quiet(dmbus_timer_t*, void*)
{
    quietArmed = false;
    int64_t now = dbus_now_ms();
    if (now - handledAt < kQuietMs) {
        arm_quiet(now);
        return;
    }
    handled = 0;
    /* glibc keeps freed heap below the top, and after a large block was
     * freed it serves the next ones from the heap as well. */
    malloc_trim(0);
}
/* What a value of the bus costs on the heap, roughly. */
constexpr size_t kValueCost = 64;

void measure_all(DBusMessageIter* it, Tally& t);

/* One value, as dbus_arg_to_dmbus_variant converts it. */
void measure_one(DBusMessageIter* it, Tally& t)
{
    int type = dbus_message_iter_get_arg_type(it);
    DBusMessageIter sub;
    switch (type) {
    case DBUS_TYPE_VARIANT:
        /* Unwrapped: the value inside stands for it. */
        dbus_message_iter_recurse(it, &sub);
        measure_one(&sub, t);
        return;
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
        const char* text = nullptr;
        dbus_message_iter_get_basic(it, &text);
        t.values++;
        t.bytes += text ? strlen(text) : 0;
        return;
    }
    case DBUS_TYPE_STRUCT:
        t.values++;
        dbus_message_iter_recurse(it, &sub);
        measure_all(&sub, t);
        return;
    case DBUS_TYPE_ARRAY:
        break;
    default:
        t.values++;
        return;
    }
    t.values++;
    int element = dbus_message_iter_get_element_type(it);
    dbus_message_iter_recurse(it, &sub);
    if (dbus_type_is_fixed(element) && element != DBUS_TYPE_UNIX_FD) {
        /* Counted without a walk. */
        const void* data = nullptr;
        int count = 0;
        if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
            dbus_message_iter_get_fixed_array(&sub, &data, &count);
        }
        if (element == DBUS_TYPE_BYTE) {
            t.bytes += size_t(count); /* one byte array */
        } else {
            t.values += size_t(count);
        }
        return;
    }
    if (element != DBUS_TYPE_DICT_ENTRY) {
        measure_all(&sub, t);
        return;
    }
    /* A map: keys become texts, values values. */
    for (; dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY && !t.over(); dbus_message_iter_next(&sub)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&sub, &entry);
        Tally key;
        measure_one(&entry, key);
        t.bytes += key.bytes + 16; /* the text form of any key is short */
        dbus_message_iter_next(&entry);
        measure_one(&entry, t);
    }
}

void measure_all(DBusMessageIter* it, Tally& t)
{
    for (; dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID && !t.over(); dbus_message_iter_next(it)) {
        measure_one(it, t);
    }
}

} // namespace

std::string dbus_msg_over_limits(DBusMessage* message, size_t* cost)
{
    Tally t;
    DBusMessageIter args;
    if (message && dbus_message_iter_init(message, &args)) {
        measure_all(&args, t);
    }
    /* A refused message was read all the same. On 32 bits a refused one's
     * sum could wrap: it is counted in 64 bits and capped. */
    uint64_t sum = uint64_t(t.bytes) + uint64_t(t.values) * kValueCost;
    size_t measured = sum > SIZE_MAX ? SIZE_MAX : size_t(sum);
    dbus_dmbus_note_bytes(measured);
    if (cost) {
        *cost = measured;
    }
    if (t.values > DBUS_DMBUS_MAX_VALUES) {
        TRACE_ERROR("D-Bus message of more than %u values refused", unsigned(DBUS_DMBUS_MAX_VALUES));
        return "Too many values in one message (limit " + std::to_string(DBUS_DMBUS_MAX_VALUES) + ")";
    }
    if (t.bytes > DBUS_DMBUS_MAX_BYTES) {
        TRACE_ERROR("D-Bus message of more than %u bytes refused", unsigned(DBUS_DMBUS_MAX_BYTES));
        return "Message too large (limit " + std::to_string(DBUS_DMBUS_MAX_BYTES) + " bytes)";
    }
    return {};
}

void dbus_dmbus_note_bytes(size_t bytes)
{
    handled = bytes > SIZE_MAX - handled ? SIZE_MAX : handled + bytes;
    handledNow += bytes;
}

void dbus_dmbus_give_back(void)
{
    if (handledNow == 0) {
        return;
    }
    handledNow = 0;
    handledAt = dbus_now_ms();
    if (handled >= kGiveBackAfter && !quietArmed) {
        arm_quiet(handledAt);
    }
}

void dbus_dmbus_give_back_stop(void)
{
    if (quietTimer) {
        dmbus_timer_destroy(quietTimer);
        quietTimer = nullptr;
    }
    quietArmed = false;
}
