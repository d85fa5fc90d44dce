// The framework's default handlers, served by one context to another.
#include "bus_fixture.h"

using namespace bustest;

namespace {

// One row of the get table: the path, depth and attributes to ask with, and the item paths
// expected, in order.
struct GetCase {
    const char* path;
    uint32_t depth;
    uint32_t attrs;
    std::vector<std::string> items;
};

// gtest uses this to describe a failing row. Attributes are printed in hex.
void PrintTo(const GetCase& c, std::ostream* os)
{
    *os << c.path << " depth " << c.depth << " attrs 0x" << std::hex << c.attrs;
}

class GetTable : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetTable, ItemsFollowDepthAndFilters)
{
    const GetCase& c = GetParam();
    Pair p;
    Seen seen;
    request_t* req = request_create_getObject(c.path, c.depth, c.attrs);
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);
    EXPECT_EQ(seen.paths, c.items);
    // Every row must be answered without any error item.
    EXPECT_TRUE(seen.errors.empty());
}

// Slash separators with key notation, so "/Device/User/alice" names an instance by its key.
const uint32_t kSlash = request_attr_key_notation | request_attr_slash_separator;

// At depth 1 only Device.Info is added, and the User instances appear at depth 2. The template
// itself is listed only when template info is asked for.
INSTANTIATE_TEST_SUITE_P(
    Bus, GetTable,
    ::testing::Values(
        // Everything but template info.
        GetCase{"Device", 0xFFFFFFFF, 0, {"Device", "Device.User.1", "Device.User.2", "Device.Info"}},
        GetCase{"Device", 0, 0, {"Device"}},
        GetCase{"Device", 1, 0, {"Device", "Device.Info"}},
        GetCase{"Device", 2, 0, {"Device", "Device.User.1", "Device.User.2", "Device.Info"}},
        // Template info brings the template itself.
        GetCase{"Device", 1, request_get_template_info | request_get_children,
                {"Device", "Device.User", "Device.Info"}},
        // Parameters only: no children, no instances.
        GetCase{"Device", 0xFFFFFFFF, request_get_parameters, {"Device"}},
        // Instances only below a template.
        GetCase{"Device.User", 1, request_get_instances, {"Device.User", "Device.User.1", "Device.User.2"}},
        // Slash and key notation.
        GetCase{"/Device/User/alice", 0, kSlash, {"Device.User.1"}},
        // The root: its objects, not itself.
        GetCase{"/", 0xFFFFFFFF, request_attr_slash_separator,
                {"Device", "Device.User.1", "Device.User.2", "Device.Info"}}));

TEST(Serve, ObjectItemCarriesParametersAndStubs)
{
    Pair p;
    // The values are copied out inside the done handler, where request_reply holds the answer's
    // object item.
    struct Capture {
        bool done = false;
        std::string name, counter, fixedAttrs, children, functions;
    } cap;
    request_t* req = request_create_getObject("Device", 0, 0x8101f);
    request_setData(req, &cap);
    request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
        auto* c = static_cast<Capture*>(d);
        object_t* o = reply_item_object(reply_firstItem(request_reply(r)));
        char* t = object_parameterCharValue(o, "Name");
        c->name = t ? t : "";
        free(t);
        t = object_parameterCharValue(o, "Counter");
        c->counter = t ? t : "";
        free(t);
        // Fixed's attributes must equal parameter_attr_read_only exactly, with no other bit set.
        c->fixedAttrs = std::to_string(parameter_attributes(object_getParameter(o, "Fixed")));
        // Children are listed in model order, with templates marked "(T)". The User template
        // therefore shows as "User(T)".
        for (object_t* ch = object_firstChild(o); ch; ch = object_nextSibling(ch))
            c->children += std::string(object_name(ch, 0)) + (object_isTemplate(ch) ? "(T)" : "") + " ";
        for (function_t* f = object_firstFunction(o); f; f = object_nextFunction(f)) {
            c->functions += function_name(f);
            // Each function is followed by its argument names, joined with ':', as in
            // "echo:text:suffix".
            for (auto* a = function_firstArgument(f); a; a = function_nextArgument(a))
                c->functions += std::string(":") + function_argumentName(a);
            c->functions += " ";
        }
        c->done = true;
        return true;
    });
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return cap.done; }));
    request_destroy(req);
    EXPECT_EQ(cap.name, "gw");
    EXPECT_EQ(cap.counter, "42");  // the read handler ran for the reply
    EXPECT_EQ(cap.fixedAttrs, std::to_string(parameter_attr_read_only));
    EXPECT_EQ(cap.children, "User(T) Info ");
    // uid 0 may execute everything, "secret" included.
    EXPECT_EQ(cap.functions, "echo:text:suffix fail split:text:rest secret ");
}

TEST(Serve, HierarchicalAnswerNestsTheTree)
{
    Pair p;
    struct Tree {
        bool done = false;
        uint32_t items = 0;
        std::string shape;
    } t;
    request_t* req = request_create_getObject("Device", 0xFFFFFFFF, request_get_hierarchical);
    request_setData(req, &t);
    request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
        auto* t = static_cast<Tree*>(d);
        // A hierarchical answer is one item: the whole tree nested inside the Device object.
        t->items = reply_itemCount(request_reply(r));
        object_t* dev = reply_item_object(reply_firstItem(request_reply(r)));
        for (object_t* c = object_firstChild(dev); c; c = object_nextSibling(c)) {
            t->shape += object_name(c, 0);
            for (object_t* i = object_firstInstance(c); i; i = object_nextInstance(i)) {
                char* name = object_parameterCharValue(i, "UserName");
                // Instances are listed by their key with object_name(i, 1), next to their
                // UserName. Info has no instances, so only "Info;" is added for it.
                t->shape += std::string(" ") + object_name(i, 1) + "=" + (name ? name : "");
                free(name);
            }
            t->shape += ";";
        }
        t->done = true;
        return true;
    });
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return t.done; }));
    request_destroy(req);
    EXPECT_EQ(t.items, 1u);
    EXPECT_EQ(t.shape, "User alice=Alice bob=Bob;Info;");
}

// The subset's names are looked up one by one; the answer keeps the
// object's order and names each parameter once.
TEST(Serve, ParameterSubset)
{
    struct Case {
        std::vector<const char*> asked;
        std::vector<std::string> answered;
    };
    // Parameters come back in the object's order whatever the asked order. A name asked twice is
    // answered once, and unknown names are dropped.
    const Case cases[] = {
        {{"Count", "Name"}, {"Name", "Count"}},
        {{"Fixed", "Nope", "Name", "Fixed", "Count"}, {"Name", "Count", "Fixed"}},
        {{"Nope"}, {}},
        {{""}, {"Name", "Count", "Secret", "Counter", "Fixed"}},
    };
    Pair p;
    for (const Case& c : cases) {
        struct Names {
            bool done = false;
            std::vector<std::string> names;
        } n;
        request_t* req = request_create_getObject("Device", 0, request_get_parameters);
        for (const char* name : c.asked)
            request_addParameter(req, name, nullptr);
        request_setData(req, &n);
        request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
            auto* n = static_cast<Names*>(d);
            object_t* o = reply_item_object(reply_firstItem(request_reply(r)));
            for (parameter_t* prm = object_firstParameter(o); prm; prm = object_nextParameter(prm))
                n->names.push_back(parameter_name(prm));
            n->done = true;
            return true;
        });
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
        ASSERT_TRUE(p.loop.until([&] { return n.done; }));
        request_destroy(req);
        EXPECT_EQ(n.names, c.answered) << c.asked.size();
    }
}

TEST(Serve, MissingPathIsAnErrorItem)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_getObject("Nowhere", 0, 0);
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);
    // A missing path is answered with a not_found error item and still ends with a done.
    EXPECT_EQ(seen.errors, std::vector<uint32_t>{dmbus_error_not_found});
    EXPECT_EQ(seen.dones, 1);
}

TEST(Serve, SetAppliesAndRefusesReadOnly)
{
    Pair p;
    Seen ok;
    request_t* set = request_create_setObject("Device", 0);
    variant_t v{};
    variant_setChar(&v, "router");
    request_addParameter(set, "Name", &v);
    ASSERT_TRUE(p.run(set, ok));
    EXPECT_TRUE(ok.errors.empty());
    object_t* dev = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device", 0, 0);
    char* name = object_parameterCharValue(dev, "Name");
    EXPECT_STREQ(name, "router");
    free(name);
    request_destroy(set);

    Seen refused;
    set = request_create_setObject("Device", 0);
    variant_setChar(&v, "x");
    request_addParameter(set, "Name", &v);
    // Fixed is read-only. That one parameter makes the whole set fail, including the writable Name
    // next to it.
    request_addParameter(set, "Fixed", &v);
    ASSERT_TRUE(p.run(set, refused));
    EXPECT_EQ(refused.errors, std::vector<uint32_t>{dmbus_error_read_only});
    name = object_parameterCharValue(dev, "Name");
    EXPECT_STREQ(name, "router");  // nothing of a refused set is applied
    free(name);
    request_destroy(set);
    variant_cleanup(&v);
}

// What a plug-in's set handler sees of the request once the default handler
// applied it.
std::vector<std::string> seenAfterDefault;

bool setThenRead(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    // The default handler applies the set first. The loop then reads the request's parameter list,
    // which must still hold the values afterwards.
    bool ok = default_setObjectHandler(peer, dm, req);
    for (auto* a = argument_valueFirstArgument(request_parameterList(req)); a; a = argument_valueNextArgument(a)) {
        // The text is freed after use, and a null value is recorded as "(none)".
        char* text = variant_char(argument_value(a));
        seenAfterDefault.push_back(std::string(argument_valueName(a)) + "=" + (text ? text : "(none)"));
        free(text);
    }
    return ok;
}

// The bus takes a set's values into the model instead of copying them: the
// model holds exactly what was sent, in its own type, and a plug-in's handler
// that calls the default one still reads the request after it.
TEST(Serve, SetValuesReachTheModelWholeAndStayInTheRequestForAPluginsHandler)
{
    // A 1 MiB value, so a truncated or partly copied string would show in the model.
    const std::string big(1 << 20, 'b');
    for (bool plugin : {false, true}) {
        SCOPED_TRACE(plugin ? "plug-in's handler" : "default handler");
        Pair p;
        seenAfterDefault.clear();
        if (plugin) {
            // The current handlers are copied and only setObject is replaced, so every other
            // handler stays as it was.
            request_handlers_t h = *dmbus_getRequestHandlers(p.server);
            h.setObject = setThenRead;
            ASSERT_TRUE(dmbus_setRequestHandlers(p.server, &h));
        }
        Seen ok;
        request_t* set = request_create_setObject("Device", 0);
        variant_t v{};
        variant_setChar(&v, big.c_str());
        request_addParameter(set, "Name", &v);
        variant_setChar(&v, "42"); // converted to the parameter's uint32
        request_addParameter(set, "Count", &v);
        variant_cleanup(&v);
        ASSERT_TRUE(p.run(set, ok));
        EXPECT_TRUE(ok.errors.empty());
        object_t* dev = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device", 0, 0);
        char* name = object_parameterCharValue(dev, "Name");
        // The model must hold the whole sent string, compared character by character.
        EXPECT_EQ(name ? std::string(name) : std::string("(none)"), big);
        free(name);
        const variant_t* count = object_parameterValue(dev, "Count");
        ASSERT_NE(count, nullptr);
        // The text "42" is stored as the parameter's uint32 type, not as a string.
        EXPECT_EQ(count->type, variant_type_uint32);
        EXPECT_EQ(variant_uint32(count), 42u);
        std::vector<std::string> stays;
        if (plugin)
            stays = {"Name=" + big, "Count=42"};
        // With the default handler alone nothing is recorded. With the plug-in, both sent values
        // must still be readable after the default handler ran.
        EXPECT_EQ(seenAfterDefault, stays);
        request_destroy(set);
    }
}

TEST(Serve, AddInstanceAnswersTheNewInstanceFirst)
{
    Pair p;
    struct Added {
        bool done = false;
        std::string path, key;
    } a;
    // The template is named in slash form, and the new instance is given the key "carol".
    request_t* req = request_create_addInstance("/Device/User", 0, "carol", kSlash);
    variant_t v{};
    variant_setChar(&v, "Carol");
    request_addParameter(req, "UserName", &v);
    variant_cleanup(&v);
    request_setData(req, &a);
    request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
        auto* a = static_cast<Added*>(d);
        object_t* o = reply_item_object(reply_firstItem(request_reply(r)));
        char* path = object_pathChar(o, 3);
        a->path = path ? path : "";
        free(path);
        a->key = o ? object_name(o, 1) : "";
        a->done = true;
        return true;
    });
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return a.done; }));
    request_destroy(req);
    EXPECT_EQ(a.path, "Device/User/carol");
    EXPECT_EQ(a.key, "carol");
    object_t* user = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device.User", 0, 0);
    object_t* carol = object_getObject(user, "carol", 1, 0);
    ASSERT_NE(carol, nullptr);
    // alice and bob hold indexes 1 and 2, so carol gets 3.
    EXPECT_EQ(object_index(carol), 3u);  // indexes are never reused
    char* un = object_parameterCharValue(carol, "UserName");
    EXPECT_STREQ(un, "Carol");
    free(un);

    // Deleted, sent and forgotten at once.
    request_t* del = request_create_deleteInstance("/Device/User/carol", kSlash);
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, del));
    request_destroy(del);
    ASSERT_TRUE(p.loop.until([&] { return object_getObject(user, "carol", 1, 0) == nullptr; }));
}

TEST(Serve, ExecuteNamesPositionalArguments)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_executeFunction("Device", "echo", 0);
    variant_t v{};
    variant_setChar(&v, "ab");
    // Empty names make the values positional. "ab" fills text and "cd" fills suffix, so echo
    // returns "abcd".
    request_addParameter(req, "", &v);
    variant_setChar(&v, "cd");
    request_addParameter(req, "", &v);
    ASSERT_TRUE(p.run(req, seen));
    EXPECT_EQ(seen.types, std::vector<int>{reply_type_function_return});
    EXPECT_EQ(seen.retval, "abcd");
    request_destroy(req);

    // By name, in any order.
    Seen named;
    // With named arguments the order does not matter: suffix "!" first, then text "hi", still
    // gives "hi!".
    req = request_create_executeFunction("Device", "echo", request_function_named_args);
    variant_setChar(&v, "!");
    request_addParameter(req, "suffix", &v);
    variant_setChar(&v, "hi");
    request_addParameter(req, "text", &v);
    ASSERT_TRUE(p.run(req, named));
    EXPECT_EQ(named.retval, "hi!");
    request_destroy(req);

    // More positional values than declared arguments.
    Seen tooMany;
    req = request_create_executeFunction("Device", "echo", 0);
    // v still holds "!", and three values against echo's two declared arguments give
    // invalid_argument.
    for (int k = 0; k < 3; k++)
        request_addParameter(req, "", &v);
    ASSERT_TRUE(p.run(req, tooMany));
    EXPECT_EQ(tooMany.errors, std::vector<uint32_t>{dmbus_error_invalid_argument});
    request_destroy(req);
    variant_cleanup(&v);
}

TEST(Serve, ExecuteErrorsComeBeforeTheReturn)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_executeFunction("Device", "fail", 0);
    ASSERT_TRUE(p.run(req, seen));
    // A failing function answers with an error item first, then a function-return item.
    EXPECT_EQ(seen.types, (std::vector<int>{reply_type_error, reply_type_function_return}));
    EXPECT_EQ(seen.errors, std::vector<uint32_t>{dmbus_error_read_only});
    request_destroy(req);
}

TEST(Serve, ExecuteOutArguments)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_executeFunction("Device", "split", 0);
    variant_t v{};
    variant_setChar(&v, "xyz");
    request_addParameter(req, "", &v);
    variant_cleanup(&v);
    ASSERT_TRUE(p.run(req, seen));
    EXPECT_EQ(seen.retval, "x");
    // "xyz" comes back split: "x" as the return value and "yz" in the out argument "rest".
    EXPECT_EQ(seen.outs, std::vector<std::string>{"rest=yz"});
    request_destroy(req);
}

TEST(Serve, ExecuteUnknownFunction)
{
    Pair p;
    Seen seen;
    request_t* req = request_create_executeFunction("Device", "nope", 0);
    ASSERT_TRUE(p.run(req, seen));
    // An unknown function still gets a function-return item, after its not_found error.
    EXPECT_EQ(seen.types, (std::vector<int>{reply_type_error, reply_type_function_return}));
    EXPECT_EQ(seen.errors, std::vector<uint32_t>{dmbus_error_not_found});
    request_destroy(req);
}

struct FindCase {
    const char* pattern;
    uint32_t attrs;
    std::vector<std::string> items;
};

// Only the pattern is printed for a failing row.
void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << c.pattern;
}

class FindTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTable, Matches)
{
    const FindCase& c = GetParam();
    Pair p;
    Seen seen;
    // An empty search root with full depth, so the pattern alone decides what matches.
    request_t* req = request_create_findObjects("", c.pattern, 0xFFFFFFFF, c.attrs);
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);
    EXPECT_EQ(seen.paths, c.items);
}

// "*" matches one path part and "@(a|b)" either choice. With request_find_condition, "=" compares
// a parameter's value. "Device.User" lists no template, "01" is no index and "Device.Us" is no
// partial match.
INSTANTIATE_TEST_SUITE_P(
    Bus, FindTable,
    ::testing::Values(FindCase{"Device.User.*", 0, {"Device.User.1", "Device.User.2"}},
                      FindCase{"/Device/User/b*", kSlash, {"Device.User.2"}},
                      FindCase{"Device.@(Info|User.1)", 0, {"Device.User.1", "Device.Info"}},
                      FindCase{"Device.User.*.UserName=Al*", request_find_condition, {"Device.User.1"}},
                      FindCase{"*.Version=1.?", request_find_condition, {"Device.Info"}},
                      FindCase{"Nothing*", 0, {}},
                      // All literal: found through the indexes, the same answers.
                      FindCase{"Device.User.1", 0, {"Device.User.1"}},
                      FindCase{"/Device/User/bob", kSlash, {"Device.User.2"}},
                      FindCase{"Device.User.1.UserName=Al*", request_find_condition, {"Device.User.1"}},
                      FindCase{"Device.Info", 0, {"Device.Info"}},
                      FindCase{"Device.User", 0, {}},
                      FindCase{"Device.User.3", 0, {}},
                      FindCase{"Device.User.01", 0, {}},
                      FindCase{"Device.Us", 0, {}}));

// A find through the indexes answers what a walk of every object answers,
// in the same order: each pattern against the same pattern in a group of
// its own (no literal start, so walked), over keys that hold the separator,
// a key that is also a child's name, and many instances.
TEST(Serve, LiteralFindsAnswerWhatTheWalkAnswers)
{
    Pair p(false);
    object_t* root = datamodel_root(dmbus_datamodel(p.server));
    object_t* top = object_addObject(root, "Top", 0);
    // T is a template with a child object Sub and a string parameter V.
    object_t* t = object_addObject(top, "T", object_attr_template);
    ASSERT_NE(object_addObject(t, "Sub", 0), nullptr);
    ASSERT_NE(object_addParameter(t, "V", parameter_type_string, 0), nullptr);
    // The keys hold the separator, and one of them, "Sub", equals the child's name.
    for (const char* key : {"a", "a.b", "a.b.c", "Sub", "x"})
        ASSERT_NE(object_createInstance(t, 0, key), nullptr);
    // The five keys above take indexes 1 to 5, so k0 to k299 get 6 to 305. That makes "Top.T.305"
    // k299 and "Top.T.306" absent.
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(object_createInstance(t, 0, ("k" + std::to_string(i)).c_str()), nullptr);
    ASSERT_TRUE(object_commit(t));
    const struct {
        const char* pattern;
        uint32_t attrs;
    } cases[] = {
        {"Top.T.a", request_attr_key_notation},     {"Top.T.a.b", request_attr_key_notation},
        {"Top.T.a.b.c", request_attr_key_notation}, {"Top.T.a.b.*", request_attr_key_notation},
        {"Top.T.Sub", request_attr_key_notation},   {"Top.T.Sub", 0},
        {"Top.T.4.Sub", 0},                         {"Top.T.k299", request_attr_key_notation},
        {"Top.T.305", 0},                           {"Top.T.306", 0},
        {"Top.T.k2*", request_attr_key_notation},   {"Top.T", request_get_template_info},
        {"Top", 0},                                 {"Top.T.x.Sub", request_attr_key_notation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        Seen literal, walked;
        request_t* a = request_create_findObjects("", c.pattern, 0xFFFFFFFF, c.attrs);
        ASSERT_TRUE(p.run(a, literal));
        request_destroy(a);
        // Wrapping the pattern in a one-choice group keeps its matches but gives it no literal
        // start, so its answer comes from the walk.
        std::string group = std::string("@(") + c.pattern + ")";
        request_t* b = request_create_findObjects("", group.c_str(), 0xFFFFFFFF, c.attrs);
        ASSERT_TRUE(p.run(b, walked));
        request_destroy(b);
        // Both the paths, in the same order, and the error items must agree.
        EXPECT_EQ(literal.paths, walked.paths);
        EXPECT_EQ(literal.errors, walked.errors);
    }
}

}  // namespace
