// Body shapes as the wire layer reads them: what reaches a sink, in which
// order, and a sink's refusal failing the read.
#include <string>

#include <gtest/gtest.h>

#include "body.h"
#include "message.h"

namespace wire = dmbus::wire;

namespace {

// Writes what each call brings, in order.
class Trace final : public wire::Sink {
public:
    // Each call appends one entry, joined with ", " in call order, so a test checks the whole
    // sequence as one string.
    std::string out;
    // A parameter of this name makes parameter() return false, which the read must turn into a
    // failure.
    std::string refuse;  // a parameter name to refuse
    // Returning true lets parameter() receive built values, which the expected "Count=42" relies
    // on.
    bool values() const override { return true; }
    bool itemBegin(uint32_t type) override { return add("item " + std::to_string(type)); }
    bool itemEnd() override { return add("/item"); }
    bool ancestor(const wire::ObjectHead& h) override { return add("ancestor " + std::string(h.name)); }
    bool objectBegin(const wire::ObjectHead& h, bool top, uint32_t) override
    {
        return add(std::string(top ? "top " : "object ") + std::string(h.name));
    }
    bool parameter(const wire::ParamHead& h, bool hasValue, variant_t* v) override
    {
        // A refusal stops the read here, so no later parameter, function or child reaches the
        // trace.
        if (h.name == refuse)
            return false;
        std::string text = "param " + std::string(h.name);
        // Only uint32 values are printed; other types show just the name.
        if (hasValue && v && v->type == variant_type_uint32)
            text += "=" + std::to_string(v->data.ui32);
        return add(text);
    }
    bool function(std::string_view name, uint32_t) override { return add("function " + std::string(name)); }
    bool functionArgument(std::string_view name, uint32_t, uint32_t) override
    {
        return add("argument " + std::string(name));
    }
    bool objectEnd(uint32_t, uint32_t) override { return add("/object"); }
    bool error(uint32_t code, std::string_view, std::string_view info) override
    {
        return add("error " + std::to_string(code) + " " + std::string(info));
    }

private:
    bool add(const std::string& s)
    {
        // The first entry gets no separator: "a", then "a, b".
        out += out.empty() ? s : ", " + s;
        return true;
    }
};

// A reply body: error 0, one object item (Device.User with a parameter, a
// function and one child stub), one error item.
std::string replyBody()
{
    wire::Writer w;
    w.u(0);
    // Two items follow: the object item, written up to the empty instances array, then the error
    // item.
    w.arr(2);
    w.u(wire::kItemObject);
    w.arr(10);
    wire::encodeObjectHead(w, {"User", "", 0, 0});
    w.u(wire::kObjectStateReady);
    w.arr(1);
    w.arr(4);
    wire::encodeObjectHead(w, {"Device", "", 0, 0});
    w.arr(1);  // params
    w.arr(5);
    // One parameter as five elements: name, type 7 (written for a uint32 value), two more numbers,
    // then the variant.
    w.s("Count");
    w.u(7);  // uint32
    w.u(0);
    w.u(2);
    variant_t v{};
    variant_initialize(&v, variant_type_uint32);
    v.data.ui32 = 42;
    w.variant(&v);
    w.arr(1);  // functions
    w.arr(3);
    w.s("reset");
    w.u(0);
    w.arr(1);
    w.arr(3);
    w.s("hard");
    w.u(0);
    w.u(0);
    w.arr(1);  // children
    // The child is written as a stub, yet it opens and closes its own object in the trace.
    wire::encodeStub(w, {"Alias", "", 0, 0}, wire::kObjectStateReady);
    w.arr(0);  // instances
    wire::encodeErrorItem(w, 5, "desc", "info");
    // The writer keeps room for the frame header at the start; readers here take only the body, so
    // it is cut off.
    return std::string(w.buffer().substr(DMBUS_WIRE_HEADER_SIZE));
}

wire::Reader readerOf(const std::string& body)
{
    return wire::Reader(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

TEST(Body, ObjectsReachTheSinkDepthFirst)
{
    std::string body = replyBody();
    wire::Reader r = readerOf(body);
    uint32_t code = 1;
    ASSERT_TRUE(r.u32(code));
    EXPECT_EQ(code, 0u);
    Trace t;
    ASSERT_TRUE(wire::readItems(r, t));
    // Ancestors come before the top object, arguments under their function, and the child closes
    // before its parent's /object.
    EXPECT_EQ(t.out, "item 1, ancestor Device, top User, param Count=42, function reset, argument hard, "
                     "object Alias, /object, /object, /item, item 3, error 5 info, /item");
    // The same body read again by a plain Sink must pass too, so reading does not depend on the
    // recording sink.
    wire::Reader check = readerOf(body);
    wire::Sink none;
    EXPECT_TRUE(check.u32(code) && wire::readItems(check, none));
}

// A plain answer object (no ancestors, functions or children) with values
// of the short forms: texts, small numbers of either sign, a bool, none.
std::string plainAnswerBody()
{
    wire::Writer w;
    w.u(0);
    w.arr(2);
    w.u(wire::kItemObject);
    w.arr(10);
    wire::encodeObjectHead(w, {"Bench", "", 0, 0});
    w.u(wire::kObjectStateReady);
    w.arr(0);
    w.arr(6);
    const struct {
        const char* name;
        uint32_t type;
        variant_type_t vt;
        int64_t n;
        const char* text;
    } params[] = {{"Text", 1, variant_type_string, 0, "ten"},       {"Count", 7, variant_type_uint32, 11, nullptr},
                  {"On", 10, variant_type_bool, 1, nullptr},         {"Offset", 4, variant_type_int32, -13, nullptr},
                  {"Long", 1, variant_type_string, 0, "eight by"}, {"None", 1, variant_type_unknown, 0, nullptr}};
    for (const auto& p : params) {
        w.arr(5);
        w.s(p.name);
        w.u(p.type);
        w.u(0);
        w.u(2);
        variant_t v{};
        variant_initialize(&v, p.vt);
        // A parameter without a value is written as nil in place of a variant.
        if (p.vt == variant_type_unknown) {
            w.nil();
            continue;
        }
        if (p.text)
            variant_setChar(&v, p.text);
        else if (p.vt == variant_type_bool)
            variant_setBool(&v, p.n != 0);
        else if (p.vt == variant_type_int32)
            variant_setInt32(&v, int32_t(p.n));
        else
            variant_setUInt32(&v, uint32_t(p.n));
        w.variant(&v);
        // Releases what the setters stored, such as a copied text, before the next round reuses v.
        variant_cleanup(&v);
    }
    w.arr(0);
    w.arr(0);
    w.arr(0);
    return std::string(w.buffer().substr(DMBUS_WIRE_HEADER_SIZE));
}

// The frame check takes the usual answer object in a quick pass of its own:
// every body one byte away from a good one, and every cut of it, gets the
// verdict of the whole read.
TEST(Body, TheQuickCheckOfAnAnswerObjectAgreesWithTheWholeRead)
{
    const std::string good = plainAnswerBody();
    auto whole = [](const std::string& body) {
        wire::Reader r = readerOf(body);
        uint32_t code;
        wire::Sink none;
        // atEnd() makes trailing bytes a failure, as the quick check must also treat them.
        return r.u32(code) && wire::readItems(r, none) && r.atEnd();
    };
    auto quick = [](const std::string& body) {
        wire::Reader r = readerOf(body);
        // The quick pass reads the body as a reply body, without the error code first read by the
        // whole read.
        return wire::checkBody(r, dmbus_msg_reply, nullptr);
    };
    ASSERT_TRUE(whole(good));
    ASSERT_TRUE(quick(good));
    int taken = 0;
    // Every offset is set to all 256 byte values, and every prefix is also tried as a cut body.
    for (size_t at = 0; at < good.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            std::string body = good;
            body[at] = char(b);
            bool expected = whole(body);
            // Counts the changed bodies that the whole read still accepts.
            taken += expected;
            ASSERT_EQ(quick(body), expected) << "byte " << at << " as " << b;
        }
        ASSERT_EQ(quick(good.substr(0, at)), whole(good.substr(0, at))) << "cut at " << at;
    }
    // Many accepted bodies show the test compares two real verdicts, not two readers that fail on
    // every change.
    EXPECT_GT(taken, int(good.size()));  // most bytes have other good values
}

TEST(Body, ASinkThatRefusesFailsTheRead)
{
    std::string body = replyBody();
    wire::Reader r = readerOf(body);
    uint32_t code;
    ASSERT_TRUE(r.u32(code));
    Trace t;
    t.refuse = "Count";
    EXPECT_FALSE(wire::readItems(r, t));
    // A sink's refusal also leaves the reader failed for good, not just the call.
    EXPECT_FALSE(r.ok());
}

TEST(Body, RequestHeadViewsTheParsedFrame)
{
    wire::Header h;
    h.type = dmbus_msg_request;
    h.id = 9;
    wire::Writer w(h);
    // Ten fields follow: the request type, path, depth, attributes, pattern, username and others,
    // ending with one parameter whose value is nil.
    w.arr(10);
    w.u(wire::kRequestFind);
    w.s("Device");
    w.u(3);
    w.u(wire::kAttrSlashSeparator);
    w.s("");
    w.s("*.Name");
    w.u(0);
    w.s("");
    w.s("alice");
    w.arr(1);
    w.arr(2);
    w.s("p");
    w.nil();
    // The frame view stays valid only while w is unchanged; w lives to the end of the test.
    std::string_view frame = w.finish(h);

    dmbus_message_t* msg = nullptr;
    // Parse returns the bytes consumed, so a whole frame taken shows the header's length matches
    // the body.
    ASSERT_EQ(dmbus_message_parse(frame.data(), frame.size(), &msg), long(frame.size()));
    wire::RequestHead head;
    ASSERT_TRUE(wire::requestHead(msg, head));
    EXPECT_EQ(head.type, wire::kRequestFind);
    EXPECT_EQ(head.path, "Device");
    EXPECT_EQ(head.pattern, "*.Name");
    EXPECT_EQ(head.username, "alice");
    EXPECT_EQ(head.depth, 3u);
    EXPECT_EQ(head.attrs, wire::kAttrSlashSeparator);
    dmbus_message_destroy(msg);

    // A done message with the same id is not a request, so requestHead must refuse it.
    dmbus_message_t* done = dmbus_message_create(dmbus_msg_done, 9);
    EXPECT_FALSE(wire::requestHead(done, head));
    dmbus_message_destroy(done);
}

}  // namespace
