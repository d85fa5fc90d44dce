/*
 * Reads and checks the MessagePack bodies of bus messages. requestBody, notificationBody and
 * itemsBody each walk their shape through the Reader and hand every field to a Sink, and any
 * refusal by the sink fails the read. readObject recurses into children and instances, with depth
 * bounded by kMaxObjectNesting. With the Check sink, a top object in the common one-byte form is
 * first tried by QuickObject in a single pass. checkBody chooses the reader by message type and
 * demands that the whole body is consumed; the encode functions write the parts that need no
 * model.
 */
#include "body.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace dmbus::wire {

namespace {

// Declared ahead because readObject compares its sink type with Check at compile time, before
// Check is defined.
class Check;

// Declared ahead because readItem reads notification items before the definition below.
template <class S>
bool notificationBody(Reader& r, S& sink);

// The usual object of an answer checked in one pass over its bytes, with
// the position in a register: only the one-byte forms, and no ancestors,
// functions or children. It takes only what readObject takes and ends
// where readObject ends; anything else it leaves (false, the reader
// unmoved) to readObject, which decides.
class QuickObject {
public:
    // Works on its own copy of the position, so a refusal anywhere leaves the caller's Reader
    // where it was.
    explicit QuickObject(const Reader& r) : p_(r.at()), end_(r.end()) {}

    DMBUS_WIRE_INLINE bool check(Reader& r)
    {
        // Head: a 10-element fixarray (0x9a), name and key as fixstr, index, attrs and state as
        // positive fixints, then an empty ancestor list (0x90); a state of 6 exceeds
        // kObjectStateLast (5) and is refused.
        uint32_t state;
        if (!byte(0x9a) || !text() || !text() || !small() || !small() || !small(state) ||
            state > kObjectStateLast || !byte(0x90))
            return false;  // not the usual head, or ancestors
        uint32_t n;
        // A fixarray holds at most 15 parameters; a longer list is left to readObject.
        if (!fixarray(n))
            return false;
        for (uint32_t k = 0; k < n; k++) {
            uint32_t type, pstate;
            // Each parameter is a 5-element fixarray: name, type, attrs, state, then a value; type
            // and state are range-checked as readParams does.
            if (!byte(0x95) || !text() || !small(type) || !small() || !small(pstate) ||
                type > kParameterTypeLast || pstate > kParameterStateLast)
                return false;
            // 0xc0 is MessagePack nil.
            if (p_ != end_ && *p_ == 0xc0)
                p_++;  // no value
            else if (!value())
                return false;
        }
        // No functions, no children, no instances.
        if (!byte(0x90) || !byte(0x90) || !byte(0x90))
            return false;
        // The only point where the Reader moves; every earlier return leaves it untouched.
        r.resumeAt(p_);
        return true;
    }

private:
    DMBUS_WIRE_INLINE bool byte(uint8_t b)
    {
        if (p_ == end_ || *p_ != b)
            return false;
        p_++;
        return true;
    }
    DMBUS_WIRE_INLINE bool small(uint32_t& v)
    {
        // Positive fixint: a value of 0..127 in one byte.
        if (p_ == end_ || *p_ > 0x7f)
            return false;
        v = *p_++;
        return true;
    }
    DMBUS_WIRE_INLINE bool small()
    {
        uint32_t v;
        return small(v);
    }
    DMBUS_WIRE_INLINE bool fixarray(uint32_t& n)
    {
        if (p_ == end_ || (*p_ & 0xF0) != 0x90)
            return false;
        // The low nibble is the count, so 0x93 gives 3.
        n = *p_++ & 0x0F;
        return true;
    }
    // A short text without a NUL inside (as Reader::str takes it).
    DMBUS_WIRE_INLINE bool text()
    {
        if (p_ == end_ || (*p_ & 0xE0) != 0xA0)
            return false;
        // The low five bits give the fixstr length; 0xa5 means five bytes follow.
        size_t len = *p_ & 0x1F;
        const uint8_t* s = p_ + 1;
        // The remaining room is compared before any byte of the text is looked at.
        if (size_t(end_ - s) < len || hasNul(s, len))
            return false;
        p_ = s + len;
        return true;
    }
    DMBUS_WIRE_INLINE bool hasNul(const uint8_t* s, size_t len) const { return textHasNul(s, len, end_); }
    // A variant in the forms Reader::checkVariant takes inline.
    DMBUS_WIRE_INLINE bool value()
    {
        // A [type, value] pair needs the 0x92 marker, a type byte and at least one value byte.
        if (end_ - p_ < 3 || p_[0] != 0x92)
            return false;
        const uint8_t c = p_[2];
        switch (p_[1]) {
        // Skips the marker and the type byte; the string is then read as a fixstr.
        case variant_type_string:
            p_ += 2;
            return text();
        case variant_type_int8:
        case variant_type_int16:
        case variant_type_int32:
        case variant_type_int64:
            // Signed types take a positive fixint (0..0x7f) or a negative fixint (0xe0..0xff); a
            // multi-byte form such as 0xd0 is left to readObject.
            if (c > 0x7f && c < 0xe0)
                return false;
            break;
        case variant_type_uint8:
        case variant_type_uint16:
        case variant_type_uint32:
        case variant_type_uint64:
            if (c > 0x7f)
                return false;
            break;
        case variant_type_bool:
            if (c != 0xc2 && c != 0xc3)
                return false;
            break;
        default:
            return false;
        }
        // Marker, type and one-byte value.
        p_ += 3;
        return true;
    }

    const uint8_t* p_;
    const uint8_t* const end_;
};

// [[name, variant], ...]; a nil value, where allowed, leaves the argument
// without one.
template <class S>
bool readArguments(Reader& r, S& sink, bool nilValue)
{
    // Each argument must be exactly a [name, value] pair; nil is accepted only when nilValue is
    // set, which requests do and function returns do not.
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        if (!r.arrExactly(2) || !r.str(name))
            return false;
        if (nilValue && r.isNil()) {
            if (!sink.argument(name, nullptr))
                return r.fail();
            continue;
        }
        if (!sink.values()) {
            if (!r.checkVariant() || !sink.argument(name, nullptr))
                return r.fail();
            continue;
        }
        // The built variant is released right after argument() returns, so a sink must copy
        // anything it keeps.
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool ok = r.variant(&v) && sink.argument(name, &v);
        variant_cleanup(&v);
        if (!ok)
            return r.fail();
    }
    return true;
}

bool readHead(Reader& r, ObjectHead& h)
{
    return r.str(h.name) && r.str(h.key) && r.u32(h.index) && r.u32(h.attrs);
}

template <class S>
bool readParams(Reader& r, S& sink)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        ParamHead p;
        if (!r.arrExactly(5) || !r.str(p.name) || !r.u32(p.type) || !r.u32(p.attrs) || !r.u32(p.state))
            return false;
        // Numbers outside the enumerations are refused before they become one.
        if (p.type > kParameterTypeLast || p.state > kParameterStateLast)
            return r.fail();
        // A sink's valueSlot lets the value be built straight into the sink's own variant; v then
        // stays untyped, and releasing it does nothing.
        variant_t v{};  // untyped, nothing to release until built
        bool build = sink.values();
        bool hasValue = !r.isNil();
        variant_t* into = &v;
        if (build && hasValue)
            if (variant_t* own = sink.valueSlot(p))
                into = own;
        bool ok = (!hasValue || (build ? r.variant(into) : r.checkVariant())) &&
                  sink.parameter(p, hasValue, build && hasValue ? into : nullptr);
        // v is released only when values are built, since that is the only case where it may hold
        // something.
        if (build)
            variant_cleanup(&v);
        if (!ok)
            return r.fail();
    }
    return true;
}

template <class S>
bool readFunctions(Reader& r, S& sink)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        uint32_t type, nargs;
        // Each function is [name, type, [argument, ...]], and each argument is [name, type,
        // attrs].
        if (!r.arrExactly(3) || !r.str(name) || !r.u32(type) || !r.arr(nargs))
            return false;
        if (type > kFunctionTypeLast || !sink.function(name, type))
            return r.fail();
        for (uint32_t a = 0; a < nargs; a++) {
            std::string_view aname;
            uint32_t atype, aattrs;
            if (!r.arrExactly(3) || !r.str(aname) || !r.u32(atype) || !r.u32(aattrs))
                return false;
            if (atype > kArgumentTypeLast || !sink.functionArgument(aname, atype, aattrs))
                return r.fail();
        }
    }
    return true;
}

template <class S>
bool readObject(Reader& r, S& sink, int level, bool top)
{
    // The item's top object is level 0, so levels 0 to 25 are read; anything deeper is refused,
    // which keeps the recursion bounded.
    if (level > kMaxObjectNesting + 1)
        return r.fail();
    // Compiled only for Check, whose objectBegin and objectEnd do nothing; sinks that build must
    // see every object.
    if constexpr (std::is_same_v<S, Check>) {
        // Its ends (objectBegin, objectEnd) do nothing.
        if (top && QuickObject(r).check(r))
            return true;
    }
    ObjectHead h;
    uint32_t state, nanc;
    if (!r.arrExactly(10) || !readHead(r, h) || !r.u32(state) || !r.arr(nanc))
        return false;
    // Ancestors may appear only on the item's top object.
    if (state > kObjectStateLast || (!top && nanc))
        return r.fail();
    for (uint32_t k = 0; k < nanc; k++) {
        ObjectHead a;
        if (!r.arrExactly(4) || !readHead(r, a))
            return false;
        if (!sink.ancestor(a))
            return r.fail();
    }
    if (!sink.objectBegin(h, top, nanc))
        return r.fail();
    if (!readParams(r, sink) || !readFunctions(r, sink))
        return false;
    // Pass 0 reads the children and pass 1 the instances, in the order the object layout gives
    // them.
    for (int list = 0; list < 2; list++) {
        uint32_t n;
        if (!r.arr(n))
            return false;
        for (uint32_t k = 0; k < n; k++)
            if (!readObject(r, sink, level + 1, false))
                return false;
    }
    return sink.objectEnd(h.attrs, state) ? r.ok() : r.fail();
}

template <class S>
bool readItem(Reader& r, S& sink)
{
    uint32_t n, type;
    // Every item is at least [type, ...]; each case then demands its exact length: object 2,
    // notification 2, error 4, function return 3.
    if (!r.arr(n) || n < 2 || !r.u32(type))
        return false;
    if (!sink.itemBegin(type))
        return r.fail();
    switch (type) {
    case kItemObject:
        if (n != 2 || !readObject(r, sink, 0, true))
            return r.fail();
        break;
    case kItemNotification:
        if (n != 2 || !notificationBody(r, sink))
            return r.fail();
        break;
    case kItemError: {
        uint32_t code;
        std::string_view desc, info;
        if (n != 4 || !r.u32(code) || !r.str(desc) || !r.str(info) || !sink.error(code, desc, info))
            return r.fail();
        break;
    }
    case kItemFunctionReturn: {
        if (n != 3)
            return r.fail();
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool build = sink.values();
        // A function return is [4, variant, arguments]; its arguments take no nil values.
        bool ok = r.variant(build ? &v : nullptr) && sink.functionReturn(build ? &v : nullptr);
        variant_cleanup(&v);
        if (!ok || !readArguments(r, sink, false))
            return r.fail();
        break;
    }
    default:
        return r.fail();
    }
    return sink.itemEnd() ? r.ok() : r.fail();
}

template <class S>
bool requestBody(Reader& r, S& sink)
{
    RequestHead h;
    if (!r.arrExactly(10) || !r.u32(h.type))
        return false;
    // The type is range-checked before the other fields are read; only 1 (get) to 7 (open session)
    // are taken.
    if (h.type < kRequestFirst || h.type > kRequestOpenSession)
        return r.fail();
    if (!r.str(h.path) || !r.u32(h.depth) || !r.u32(h.attrs) || !r.str(h.function) || !r.str(h.pattern) ||
        !r.u32(h.index) || !r.str(h.key) || !r.str(h.username))
        return false;
    if (!sink.request(h))
        return r.fail();
    return readArguments(r, sink, true) && r.ok();
}

template <class S>
bool notificationBody(Reader& r, S& sink)
{
    uint32_t type, n;
    std::string_view name, path;
    if (!r.arrExactly(4) || !r.u32(type) || !r.str(name) || !r.str(path) || !r.arr(n))
        return false;
    if (!sink.notification(type, name, path))
        return r.fail();
    bool build = sink.values();
    for (uint32_t k = 0; k < n; k++) {
        std::string_view pname;
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool ok = r.arrExactly(2) && r.str(pname) && r.variant(build ? &v : nullptr) &&
                  sink.notificationParameter(pname, build ? &v : nullptr);
        variant_cleanup(&v);
        if (!ok)
            return r.fail();
    }
    return true;
}

template <class S>
bool itemsBody(Reader& r, S& sink)
{
    // Items run up to the end of the body; a reply with no items is valid.
    while (r.ok() && !r.atEnd())
        if (!readItem(r, sink))
            return false;
    return r.ok();
}

// The checking sink: final, so that its calls fold away; it keeps a
// request's head when asked to.
class Check final : public Sink {
public:
    // head may be null, in which case the request is only checked.
    explicit Check(RequestHead* head) : head_(head) {}
    bool request(const RequestHead& h) override
    {
        if (head_)
            *head_ = h;
        return true;
    }

private:
    RequestHead* head_;
};

}  // namespace

bool readRequest(Reader& r, Sink& sink)
{
    return requestBody(r, sink);
}

bool requestHead(const dmbus_message_t* msg, RequestHead& out)
{
    // A request head kept at check time has a nonzero type, because request types start at 1; type
    // 0 means none was kept.
    if (msg && msg->h.type == dmbus_msg_request && msg->head.type != 0) {
        out = msg->head;  // kept when the frame was checked
        return true;
    }
    class Head final : public Sink {
    public:
        explicit Head(RequestHead& out) : out_(out) {}
        bool request(const RequestHead& h) override
        {
            out_ = h;
            return true;
        }

    private:
        RequestHead& out_;
    } sink(out);
    // Otherwise the body is read again with a sink that keeps only the head.
    if (!msg || msg->h.type != dmbus_msg_request)
        return false;
    Reader r = bodyReader(msg);
    return readRequest(r, sink);
}

bool readNotification(Reader& r, Sink& sink)
{
    return notificationBody(r, sink);
}

bool readItems(Reader& r, Sink& sink)
{
    return itemsBody(r, sink);
}

// The result demands that no step failed and every byte was consumed, so trailing bytes fail;
// done, close and cancel have no body, so any byte at all fails them.
bool checkBody(Reader& r, uint32_t messageType, RequestHead* head)
{
    Check check(head);
    switch (messageType) {
    case dmbus_msg_request:
        requestBody(r, check);
        break;
    case dmbus_msg_reply: {
        uint32_t error;
        // A reply begins with its error code before the items.
        if (r.u32(error))
            itemsBody(r, check);
        break;
    }
    case dmbus_msg_notification:
        notificationBody(r, check);
        break;
    default:
        break;  // no body
    }
    return r.ok() && r.atEnd();
}

void encodeErrorItem(Writer& w, uint32_t code, std::string_view desc, std::string_view info)
{
    // Matches the item layout [3, code, desc, info] that readItem expects.
    w.arr(4);
    w.u(kItemError);
    w.u(code);
    w.s(desc);
    w.s(info);
}

void encodeObjectHead(Writer& w, const ObjectHead& h)
{
    w.s(h.name);
    w.s(h.key);
    w.u(h.index);
    w.u(h.attrs);
}

void encodeStub(Writer& w, const ObjectHead& h, uint32_t state)
{
    // Ten fields: the four head fields, the state, and five empty arrays for ancestors, params,
    // functions, children and instances, which is the shape readObject accepts.
    w.arr(10);
    encodeObjectHead(w, h);
    w.u(state);
    for (int k = 0; k < 5; k++)
        w.arr(0);
}

}  // namespace dmbus::wire
