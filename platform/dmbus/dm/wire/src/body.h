// The bodies of bus messages: one reader per shape, each handing what it
// reads to a sink. The base sink builds nothing, so a reader with it only
// checks; the bus layer's sinks build requests, replies and objects.
//
// request:      [type, path, depth, attrs, function, pattern, index, key,
//                username, [[name, variant | nil], ...]]
// reply:        error code, then items
// item:         [1, object] | [2, notification] | [3, code, desc, info] |
//               [4, variant, [[name, variant], ...]]
// notification: [type, name, path, [[name, variant], ...]]
// object:       [name, key, index, attrs, state, ancestors, params,
//                functions, children, instances]
// ancestor:     [name, key, index, attrs]      (top object of an item only)
// param:        [name, type, attrs, state, variant | nil]
// function:     [name, type, [[name, type, attrs], ...]]
#pragma once

#include <cstdint>
#include <string_view>

#include <dmbus/utils/variant.h>

#include "message.h"
#include "wire_codec.h"

namespace dmbus::wire {

// The numbers the bodies carry; the bus layer checks that its enumerations
// agree.
constexpr uint32_t kRequestFirst = 1;  // get
constexpr uint32_t kRequestGet = 1;
constexpr uint32_t kRequestSet = 2;
constexpr uint32_t kRequestFind = 5;
constexpr uint32_t kRequestOpenSession = 7;
constexpr uint32_t kAttrSlashSeparator = 0x2;
// What a get returns; with none of these: parameters, children, instances.
constexpr uint32_t kGetParameters = 0x4;
constexpr uint32_t kGetChildren = 0x8;
constexpr uint32_t kGetInstances = 0x10;
constexpr uint32_t kGetTemplateInfo = 0x20;
constexpr uint32_t kNotifyAll = 0x3C0;  // any notification bit: a subscription
constexpr uint32_t kNotifyApplicationStarted = 10;
constexpr uint32_t kNotifyApplicationStopping = 11;
constexpr uint32_t kNotifyApplicationChangeSetting = 12;
// The router's answer to an application-started notification.
constexpr uint32_t kNotifyApplicationVerdict = 13;
constexpr uint32_t kEverybody = 0xFFFFFFFFu;  // the uid of an unknown caller
constexpr uint32_t kItemObject = 1;
constexpr uint32_t kItemNotification = 2;
constexpr uint32_t kItemError = 3;
constexpr uint32_t kItemFunctionReturn = 4;
constexpr uint32_t kObjectStateReady = 2;
constexpr uint32_t kObjectStateLast = 5;      // deleted
constexpr uint32_t kParameterTypeLast = 12;   // reference
constexpr uint32_t kParameterStateLast = 6;   // validate-created
constexpr uint32_t kFunctionTypeLast = 16;    // variant
constexpr uint32_t kArgumentTypeLast = 16;    // variant

// Nested object trees deeper than this are cut to stubs by the writer; the
// reader refuses deeper ones, which keeps its recursion bounded.
constexpr int kMaxObjectNesting = 24;

struct ObjectHead {
    std::string_view name, key;
    uint32_t index = 0, attrs = 0;
};

struct ParamHead {
    std::string_view name;
    uint32_t type = 0, attrs = 0, state = 0;
};

// Each call may refuse (false), which fails the read. Variants are built
// only for a sink whose values() is true; otherwise they are checked and
// the calls get NULL.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool values() const { return false; }

    virtual bool request(const RequestHead&) { return true; }
    // An argument of a request or a function return; value NULL for nil
    // (requests only) or when values are not built.
    virtual bool argument(std::string_view name, variant_t* value) { return true; }

    virtual bool notification(uint32_t type, std::string_view name, std::string_view path) { return true; }
    virtual bool notificationParameter(std::string_view name, variant_t* value) { return true; }

    // Reply items: begin, its contents, end.
    virtual bool itemBegin(uint32_t type) { return true; }
    virtual bool error(uint32_t code, std::string_view desc, std::string_view info) { return true; }
    virtual bool functionReturn(variant_t* value) { return true; }
    virtual bool itemEnd() { return true; }

    // Objects: the ancestors of the item's top object, then each object
    // depth first between begin and end. top: the item's own object.
    virtual bool ancestor(const ObjectHead&) { return true; }
    virtual bool objectBegin(const ObjectHead&, bool top, uint32_t ancestors) { return true; }
    virtual bool parameter(const ParamHead&, bool hasValue, variant_t* value) { return true; }
    // Where a parameter's value is built (a sink whose values() is true,
    // a value that is not nil): a variant of the sink's own, which
    // parameter() then gets, or NULL for one of the reader's.
    virtual variant_t* valueSlot(const ParamHead&) { return nullptr; }
    virtual bool function(std::string_view name, uint32_t type) { return true; }
    virtual bool functionArgument(std::string_view name, uint32_t type, uint32_t attrs) { return true; }
    virtual bool objectEnd(uint32_t attrs, uint32_t state) { return true; }
};

bool readRequest(Reader& r, Sink& sink);
// The head of a request message (views into its frame, valid while the
// message lives); false for another type.
bool requestHead(const dmbus_message_t* msg, RequestHead& out);
bool readNotification(Reader& r, Sink& sink);
// The items after a reply's error code, up to the end of the body.
bool readItems(Reader& r, Sink& sink);

// The whole body of a message of the given type, checked only; a
// request's head goes to head when given.
bool checkBody(Reader& r, uint32_t messageType, RequestHead* head = nullptr);

// Writing what needs no model.
void encodeErrorItem(Writer& w, uint32_t code, std::string_view desc, std::string_view info);
void encodeObjectHead(Writer& w, const ObjectHead& h);
// An object of the given head and state without anything inside.
void encodeStub(Writer& w, const ObjectHead& h, uint32_t state);

}  // namespace dmbus::wire
