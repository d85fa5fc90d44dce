// Shared pieces of the bus tests: contexts in one process joined over IPC
// sockets in a private directory, one loop driving them all, and a small
// served model.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dmbus/dmbus.h>

namespace bustest {

// Drives every added context from one thread: each pass waits once for events on all their
// connections, then handles what arrived.
struct Loop {
    llist_t list;
    Loop() { llist_initialize(&list); }
    ~Loop() { llist_cleanup(&list); }
    // The context's connection iterator joins the list; contexts not added are never driven by
    // pass.
    void add(dmbus_t* ctx) { llist_append(&list, connection_getIterator(dmbus_connection(ctx))); }
    void pass()
    {
        connection_waitForEvents_r(&list, 20, nullptr, nullptr);
        connection_handleEvents_r(&list, nullptr, nullptr);
    }
    // Runs passes until cond holds (bounded, so a fault fails instead of hanging).
    bool until(const std::function<bool()>& cond, int passes = 300)
    {
        // Checks cond before each pass and once more after the last, so a condition met on the
        // final pass still counts; the result is that last check.
        for (int k = 0; k < passes && !cond(); k++)
            pass();
        return cond();
    }
    // Runs a fixed number of passes whatever happens, to let traffic settle or to show that
    // nothing changes.
    void spin(int passes = 5)
    {
        for (int k = 0; k < passes; k++)
            pass();
    }
};

inline std::string tempDir()
{
    char tmpl[] = "/tmp/dmbus-bus-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    // mkdtemp fills in the X's of the buffer in place; on failure the shared /tmp is returned
    // instead of an empty path.
    return dir ? dir : "/tmp";
}

inline void setString(object_t* obj, const char* name, const char* text)
{
    variant_t v{};
    variant_setChar(&v, text);
    parameter_setInitialValue(object_getParameter(obj, name), &v);
    variant_cleanup(&v);
}

// Read handler for Counter: every read yields 42, whatever the stored value, so a test can tell
// the handler ran.
inline bool readCounter(parameter_t*, variant_t* value)
{
    return variant_setUInt32(value, 42);
}

// echo(text, suffix) -> text + suffix
inline function_exec_state_t echoFn(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    char* text = nullptr;
    char* suffix = nullptr;
    // If text cannot be read the call ends in the error state; suffix is read with an empty
    // default.
    if (!argument_getChar(&text, args, 0, "text", nullptr))
        return function_exec_error;
    argument_getChar(&suffix, args, 0, "suffix", "");
    std::string out = std::string(text) + suffix;
    // Both strings are freed here, after out has been built from them.
    free(text);
    free(suffix);
    variant_setChar(ret, out.c_str());
    return function_exec_done;
}

// fail(): an error item, then the error state
inline function_exec_state_t failFn(function_call_t* fcall, argument_value_list_t*, variant_t* ret)
{
    // The error item goes into the reply of the request that carries this call, ahead of the
    // function's error state.
    reply_addError(request_reply(fcall_request(fcall)), dmbus_error_read_only, "it failed", "Device");
    variant_setBool(ret, false);
    return function_exec_error;
}

// split(text) -> first char, out "rest" = the remainder
inline function_exec_state_t splitFn(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    char* text = nullptr;
    if (!argument_getChar(&text, args, 0, "text", nullptr))
        return function_exec_error;
    std::string t = text;
    free(text);
    variant_setChar(ret, t.substr(0, 1).c_str());
    // The remainder goes back as an out argument named rest, appended to the argument list; a
    // one-char or empty text gives an empty rest. Example: "hello" returns "h" with rest "ello".
    argument_value_t* rest = argument_valueCreate("rest");
    variant_setChar(argument_value(rest), t.size() > 1 ? t.substr(1).c_str() : "");
    argument_valueAppend(args, rest);
    return function_exec_done;
}

// Device { Name, Count, Secret (uid 1000 may see it, not its value),
//          Counter (read handler), Fixed (read-only),
//          User (template) { UserName }: alice (1), bob (2, not for 1000),
//          Info { Version } ; functions echo, fail, split }
inline void buildModel(datamodel_t* dm)
{
    object_t* root = datamodel_root(dm);
    // The root's ACL grants everybody read, value read and write; later calls add entries on
    // single members.
    object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value | acl_write);
    object_t* dev = object_addObject(root, "Device", 0);
    object_addParameter(dev, "Name", parameter_type_string, 0);
    setString(dev, "Name", "gw");
    parameter_t* count = object_addParameter(dev, "Count", parameter_type_uint32, 0);
    variant_t v{};
    variant_setUInt32(&v, 5);
    parameter_setInitialValue(count, &v);
    variant_cleanup(&v);
    parameter_t* secret = object_addParameter(dev, "Secret", parameter_type_string, 0);
    setString(dev, "Secret", "s3cr3t");
    // Secret gets only acl_read for everybody, without acl_read_value, unlike the root.
    parameter_aclSet(secret, ACL_EVERYBODY, acl_read);
    parameter_t* counter = object_addParameter(dev, "Counter", parameter_type_uint32, parameter_attr_volatile);
    parameter_setReadHandler(counter, readCounter);
    object_addParameter(dev, "Fixed", parameter_type_string, parameter_attr_read_only);
    setString(dev, "Fixed", "fixed");

    object_t* user = object_addObject(dev, "User", object_attr_template);
    object_addParameter(user, "UserName", parameter_type_string, 0);
    // Two instances named alice and bob, with UserName set before the single commit of the
    // template.
    object_t* alice = object_createInstance(user, 0, "alice");
    object_parameterSetCharValue(alice, "UserName", "Alice");
    object_t* bob = object_createInstance(user, 0, "bob");
    object_parameterSetCharValue(bob, "UserName", "Bob");
    object_commit(user);
    object_aclSet(bob, 7, acl_read | acl_read_value);

    object_t* info = object_addObject(dev, "Info", 0);
    object_addParameter(info, "Version", parameter_type_string, 0);
    setString(info, "Version", "1.0");

    function_t* echo = object_addFunction(dev, "echo", function_type_string, echoFn);
    function_addArgument(echo, "text", argument_type_string, argument_attr_in);
    function_addArgument(echo, "suffix", argument_type_string, argument_attr_in);
    function_aclSet(echo, ACL_EVERYBODY, acl_execute);
    function_t* fail = object_addFunction(dev, "fail", function_type_bool, failFn);
    function_aclSet(fail, ACL_EVERYBODY, acl_execute);
    function_t* split = object_addFunction(dev, "split", function_type_string, splitFn);
    function_addArgument(split, "text", argument_type_string, argument_attr_in);
    function_addArgument(split, "rest", argument_type_string, argument_attr_out);
    function_aclSet(split, ACL_EVERYBODY, acl_execute);
    // secret reuses echoFn but declares no arguments and has an execute entry for uid 5 only.
    function_t* secretFn = object_addFunction(dev, "secret", function_type_void, echoFn);
    function_aclSet(secretFn, 5, acl_execute);  // not for uid 1000
}

// Big { Text } with the template Item of `count` instances, each with a
// Text of `bytes` bytes.
inline void buildBig(datamodel_t* dm, unsigned count, size_t bytes)
{
    object_t* root = datamodel_root(dm);
    // Unlike buildModel, the root here grants execute and no write to everybody.
    object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value | acl_execute);
    object_t* big = object_addObject(root, "Big", 0);
    object_addParameter(big, "Text", parameter_type_string, 0);
    object_t* item = object_addObject(big, "Item", object_attr_template);
    object_addParameter(item, "Text", parameter_type_string, 0);
    // One buffer reused for all instances: only its first byte changes. Example: count 1000, bytes
    // 60 gives texts starting a to z repeating, instance 26 starting with a again.
    std::string text(bytes, 'v');
    for (unsigned i = 0; i < count; i++) {
        object_t* inst = object_createInstance(item, 0, nullptr);
        text[0] = char('a' + i % 26);
        setString(inst, "Text", text.c_str());
    }
    // Instances are committed together once all exist, as buildModel does for User.
    object_commit(item);
}

// What a client saw of one request.
struct Seen {
    // Counters per callback kind; replies counts reply handler calls, not items.
    int replies = 0, dones = 0, cancels = 0, destroys = 0;
    std::vector<int> types;          // item types in arrival order
    std::vector<std::string> paths;  // object items: object_path flags 0
    std::vector<uint32_t> errors;
    std::vector<std::string> notes;  // notification items: "type name path"
    std::string retval;
    std::vector<std::string> outs;   // "name=value"
    // Set by a test to make onDone destroy the request from inside its own done handler.
    bool destroyInDone = false;

    void take(reply_t* r)
    {
        // Records every item's type, then extracts what each known type carries; other types only
        // appear in types.
        for (reply_item_t* it = reply_firstItem(r); it; it = reply_nextItem(it)) {
            types.push_back(reply_item_type(it));
            switch (reply_item_type(it)) {
            case reply_type_object: {
                char* p = object_pathChar(reply_item_object(it), 0);
                // A path that cannot be formed is recorded as ? so counts still line up.
                paths.push_back(p ? p : "?");
                free(p);
                break;
            }
            case reply_type_error:
                errors.push_back(reply_item_error(it));
                break;
            case reply_type_notification: {
                notification_t* n = reply_item_notification(it);
                notes.push_back(std::to_string(notification_type(n)) + " " + notification_name(n) + " " +
                                notification_objectPath(n));
                break;
            }
            case reply_type_function_return: {
                char* t = variant_char(reply_item_returnValue(it));
                retval = t ? t : "";
                free(t);
                argument_value_list_t* outArgs = reply_item_returnArguments(it);
                // Out arguments are kept in the order the reply lists them.
                for (auto* a = argument_valueFirstArgument(outArgs); a; a = argument_valueNextArgument(a)) {
                    char* s = variant_char(argument_value(a));
                    outs.push_back(std::string(argument_valueName(a)) + "=" + (s ? s : ""));
                    free(s);
                }
                break;
            }
            }
        }
    }

    static bool onReply(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* s = static_cast<Seen*>(data);
        s->replies++;
        s->take(request_reply(req));
        return true;
    }
    static bool onDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* s = static_cast<Seen*>(data);
        s->dones++;
        s->take(request_reply(req));  // what no reply handler took
        if (s->destroyInDone)
            request_destroy(req);
        return true;
    }
    static void onCancel(request_t*, void* data) { static_cast<Seen*>(data)->cancels++; }
    static void onDestroy(request_t*, void* data) { static_cast<Seen*>(data)->destroys++; }

    // Done handler only: items accumulate and are read at done.
    void attachDoneOnly(request_t* req)
    {
        // The Seen is the request's user data, so the static handlers find it; it must outlive the
        // request.
        request_setData(req, this);
        request_setDoneHandler(req, onDone);
        request_setCancelHandler(req, onCancel);
    }
    void attachAll(request_t* req)
    {
        attachDoneOnly(req);
        // Adds a reply handler, so items are read as each reply arrives rather than all at done.
        request_setReplyHandler(req, onReply);
    }
};

// A server context listening on dir/name and a client context connected
// to it (the client's peer is its system bus).
struct Pair {
    // Initialised before the constructor body, so path can be built from it there.
    std::string dir = tempDir();
    std::string path;
    dmbus_t* server = nullptr;
    dmbus_t* client = nullptr;
    peer_info_t* listen = nullptr;
    peer_info_t* toServer = nullptr;
    Loop loop;

    // model false leaves the server's model empty so a test can build its own.
    explicit Pair(bool model = true)
    {
        path = dir + "/server";
        server = dmbus_create("server", 0, nullptr);
        client = dmbus_create("client", 0, nullptr);
        if (model)
            buildModel(dmbus_datamodel(server));
        // The server listens on a socket inside the private directory and the client connects to
        // it; both contexts then join the same loop.
        listen = connection_listenOnIPC(dmbus_connection(server), path.c_str());
        toServer = connection_connectToIPC(dmbus_connection(client), path.c_str());
        loop.add(server);
        loop.add(client);
    }
    ~Pair()
    {
        // Client first, then server; then the socket file is unlinked so the directory can be
        // removed.
        dmbus_destroy(client);
        dmbus_destroy(server);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // Sends and waits for done (or cancel).
    bool run(request_t* req, Seen& seen, bool all = false)
    {
        // Reply handler only when all is true; otherwise items pile up until done.
        all ? seen.attachAll(req) : seen.attachDoneOnly(req);
        if (!dmbus_sendRequest(client, toServer, req))
            return false;
        // Either ending counts, so a cancelled request also returns true; callers check seen to
        // tell which.
        return loop.until([&] { return seen.dones > 0 || seen.cancels > 0; });
    }
};

}  // namespace bustest
