#include "body.h"

namespace dmbus::wire {

namespace {

// [[name, variant], ...]; a nil value, where allowed, leaves the argument
// without one.
bool readArguments(Reader& r, Sink& sink, bool nilValue)
{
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
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool build = sink.values();
        bool ok = r.variant(build ? &v : nullptr) && sink.argument(name, build ? &v : nullptr);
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

bool readParams(Reader& r, Sink& sink)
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
        variant_t v{};  // untyped, nothing to release until built
        bool build = sink.values();
        bool hasValue = !r.isNil();
        bool ok = (!hasValue || r.variant(build ? &v : nullptr)) &&
                  sink.parameter(p, hasValue, build && hasValue ? &v : nullptr);
        if (build)
            variant_cleanup(&v);
        if (!ok)
            return r.fail();
    }
    return true;
}

bool readFunctions(Reader& r, Sink& sink)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        uint32_t type, nargs;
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

bool readObject(Reader& r, Sink& sink, int level, bool top)
{
    if (level > kMaxObjectNesting + 1)
        return r.fail();
    ObjectHead h;
    uint32_t state, nanc;
    if (!r.arrExactly(10) || !readHead(r, h) || !r.u32(state) || !r.arr(nanc))
        return false;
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

bool readItem(Reader& r, Sink& sink)
{
    uint32_t n, type;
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
        if (n != 2 || !readNotification(r, sink))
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

}  // namespace

bool readRequest(Reader& r, Sink& sink)
{
    RequestHead h;
    if (!r.arrExactly(10) || !r.u32(h.type))
        return false;
    if (h.type < kRequestFirst || h.type > kRequestOpenSession)
        return r.fail();
    if (!r.str(h.path) || !r.u32(h.depth) || !r.u32(h.attrs) || !r.str(h.function) || !r.str(h.pattern) ||
        !r.u32(h.index) || !r.str(h.key) || !r.str(h.username))
        return false;
    if (!sink.request(h))
        return r.fail();
    return readArguments(r, sink, true) && r.ok();
}

bool requestHead(const dmbus_message_t* msg, RequestHead& out)
{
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
    if (!msg || msg->h.type != dmbus_msg_request)
        return false;
    Reader r = bodyReader(msg);
    return readRequest(r, sink);
}

bool readNotification(Reader& r, Sink& sink)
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

bool readItems(Reader& r, Sink& sink)
{
    while (r.ok() && !r.atEnd())
        if (!readItem(r, sink))
            return false;
    return r.ok();
}

bool checkBody(Reader& r, uint32_t messageType)
{
    Sink check;
    switch (messageType) {
    case dmbus_msg_request:
        readRequest(r, check);
        break;
    case dmbus_msg_reply: {
        uint32_t error;
        if (r.u32(error))
            readItems(r, check);
        break;
    }
    case dmbus_msg_notification:
        readNotification(r, check);
        break;
    default:
        break;  // no body
    }
    return r.ok() && r.atEnd();
}

void encodeErrorItem(Writer& w, uint32_t code, std::string_view desc, std::string_view info)
{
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
    w.arr(10);
    encodeObjectHead(w, h);
    w.u(state);
    for (int k = 0; k < 5; k++)
        w.arr(0);
}

}  // namespace dmbus::wire
