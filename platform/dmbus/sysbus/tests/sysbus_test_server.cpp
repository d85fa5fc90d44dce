// A small bus server for the router tests: serves an in-memory model on the
// system bus and writes one line per event on stdout.
//
//   sysbus_test_server --app NAME [--ns NS] --object NAME... [--instances N] [--stall-root] [--quiet]
//                      [--probe PATH] [--large BYTES] [--list N] [--verbose LEVEL]
//
// Each object holds the parameters P1..P5 and the functions Who (returns
// "uid=U pid=P" of the caller), Sent (the bytes it queued for the system
// bus so far), Hold (never answers) and Fail (an error).
// With --instances N an object also holds the template Item with N
// instances of five parameters (the memory benchmark). With --stall-root a
// get on the root is never answered; --quiet writes no REQ lines. --probe
// sends a get of PATH after the announcement and writes PROBED at its done.
// --large adds the object Large with the string parameter Text of BYTES
// bytes, --list its function List that returns N strings (the benchmarks of
// large values).
// --verbose sets the trace level (the traces go to stderr).
// Lines: READY, REQ <kind> <path> uid=<u> pid=<p>, CLOSE <path>,
// NOTE <type> <name> (and for a verdict its parameters, name=value).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dmbus/dm/context.h>
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/fcall.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>
#include <dmbus/dm/notify_send.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>
#include <dmbus/dm/serve.h>
#include <dmbus/sl/connection.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/utils/variant.h>
#include <tvrtrace/tvrtrace.h>

namespace {

bool stop = false;
bool stallRoot = false;
bool quiet = false;
unsigned listSize = 0;
dmbus_t* ctx = nullptr;

const char* kindName(request_type_t t)
{
    switch (t) {
    case request_type_get_object: return "get";
    case request_type_set_object: return "set";
    case request_type_create_instance: return "add";
    case request_type_delete_instance: return "delete";
    case request_type_find_objects: return "find";
    case request_type_execute_function: return "exec";
    case request_type_open_session: return "session";
    default: return "invalid";
    }
}

void record(request_t* req)
{
    if (quiet)
        return;
    std::printf("REQ %s %s uid=%u pid=%u\n", kindName(request_type(req)), request_path(req), request_userID(req),
                request_getPid(req));
}

bool onGet(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    record(req);
    std::string path = request_path(req);
    if (stallRoot && (path.empty() || path == "/")) {
        request_setBusy(req);  // answers never
        return true;
    }
    return default_getObjectHandler(peer, dm, req);
}

bool onSet(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    record(req);
    return default_setObjectHandler(peer, dm, req);
}

bool onFind(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    record(req);
    return default_findObjectsHandler(peer, dm, req);
}

bool onExec(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    record(req);
    return default_executeFunctionHandler(peer, dm, req);
}

bool onClose(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    std::printf("CLOSE %s\n", request_path(req));
    return default_closeRequestHandler(peer, dm, req);
}

bool onNotify(dmbus_t*, peer_info_t*, notification_t* n)
{
    std::string line = "NOTE " + std::to_string(notification_type(n)) + " " + notification_name(n);
    // A verdict: its parameters too.
    if (notification_type(n) == notify_application_verdict)
        for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
            char* value = notification_parameter_value(p);
            line += std::string(" ") + notification_parameter_name(p) + "=" + (value ? value : "");
            std::free(value);
        }
    std::printf("%s\n", line.c_str());
    return true;
}

function_exec_state_t who(function_call_t* fcall, argument_value_list_t*, variant_t* retval)
{
    std::string text = "uid=" + std::to_string(fcall_userID(fcall)) +
                       " pid=" + std::to_string(request_getPid(fcall_request(fcall)));
    variant_setChar(retval, text.c_str());
    return function_exec_done;
}

// Bytes the server has queued for its system bus since it connected.
function_exec_state_t sent(function_call_t*, argument_value_list_t*, variant_t* retval)
{
    peer_info_t* bus = dmbus_systemBus(ctx, false);
    uint64_t bytes = bus ? peer_outputSent(bus) + peer_outputPending(bus) : 0;
    variant_setChar(retval, std::to_string(bytes).c_str());
    return function_exec_done;
}

function_exec_state_t hold(function_call_t*, argument_value_list_t*, variant_t*)
{
    return function_exec_executing;
}

function_exec_state_t fail(function_call_t*, argument_value_list_t*, variant_t*)
{
    return function_exec_error;
}

function_exec_state_t list(function_call_t*, argument_value_list_t*, variant_t* retval)
{
    variant_list_t items;
    variant_list_initialize(&items);
    char text[32];
    for (unsigned i = 0; i < listSize; i++) {
        std::snprintf(text, sizeof text, "item-%08u", i);
        variant_list_addChar(&items, text);
    }
    variant_setListMove(retval, &items);
    variant_list_cleanup(&items);
    return function_exec_done;
}

void addLarge(object_t* root, size_t bytes)
{
    object_t* obj = object_addObject(root, "Large", 0);
    parameter_t* p = object_addParameter(obj, "Text", parameter_type_string, 0);
    std::string text(bytes, 'x');
    for (size_t i = 0; i < bytes; i += 64)
        text[i] = char('a' + (i / 64) % 26);
    variant_t v{};
    variant_initialize(&v, variant_type_string);
    variant_setChar(&v, text.c_str());
    parameter_setInitialValue(p, &v);
    variant_cleanup(&v);
    if (listSize)
        object_addFunction(obj, "List", function_type_list, list);
}

void addFive(object_t* obj, uint32_t seed)
{
    static const parameter_type_t types[5] = {parameter_type_string, parameter_type_uint32, parameter_type_bool,
                                              parameter_type_int32, parameter_type_string};
    for (int i = 0; i < 5; i++) {
        std::string name = "P" + std::to_string(i + 1);
        parameter_t* p = object_addParameter(obj, name.c_str(), types[i], 0);
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        variant_setChar(&v, std::to_string(seed * 10 + uint32_t(i)).c_str());
        if (types[i] == parameter_type_bool)
            variant_setBool(&v, (seed + i) % 2);
        parameter_setInitialValue(p, &v);
        variant_cleanup(&v);
    }
}

void build(datamodel_t* dm, const std::vector<std::string>& objects, unsigned instances)
{
    object_t* root = datamodel_root(dm);
    object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value | acl_write | acl_execute);
    for (const std::string& name : objects) {
        object_t* obj = object_addObject(root, name.c_str(), 0);
        addFive(obj, 1);
        object_addFunction(obj, "Who", function_type_string, who);
        object_addFunction(obj, "Sent", function_type_string, sent);
        object_addFunction(obj, "Hold", function_type_void, hold);
        object_addFunction(obj, "Fail", function_type_bool, fail);
        object_addObject(obj, "Sub", 0);
        if (instances) {
            object_t* tmpl = object_addObject(obj, "Item", object_attr_template);
            addFive(tmpl, 0);
            for (unsigned i = 0; i < instances; i++)
                object_createInstance(tmpl, 0, nullptr);
            object_commit(tmpl);
        }
    }
}

bool onProbeDone(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    std::printf("PROBED\n");
    request_destroy(req);
    return true;
}

void onSignal(int)
{
    stop = true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string app = "server", ns, probe;
    std::vector<std::string> objects;
    unsigned instances = 0;
    size_t large = 0;
    for (int i = 1; i < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--stall-root" || opt == "--quiet") {
            (opt == "--quiet" ? quiet : stallRoot) = true;
            i--;
        } else if (i + 1 >= argc)
            break;
        else if (opt == "--app")
            app = argv[i + 1];
        else if (opt == "--ns")
            ns = argv[i + 1];
        else if (opt == "--probe")
            probe = argv[i + 1];
        else if (opt == "--object")
            objects.push_back(argv[i + 1]);
        else if (opt == "--verbose")
            tvrTraceSetLevel(std::atoi(argv[i + 1]));
        else if (opt == "--large")
            large = std::strtoul(argv[i + 1], nullptr, 10);
        else if (opt == "--list")
            listSize = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        else if (opt == "--instances")
            instances = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    connection_initLibrary();
    ctx = dmbus_create(app.c_str(), 0, nullptr);
    build(dmbus_datamodel(ctx), objects, instances);
    if (large || listSize)
        addLarge(datamodel_root(dmbus_datamodel(ctx)), large);
    request_handlers_t* h = dmbus_getRequestHandlers(ctx);
    h->getObject = onGet;
    h->setObject = onSet;
    h->findObjects = onFind;
    h->executeFunction = onExec;
    h->closeRequest = onClose;
    dmbus_setNotifyHandler(ctx, onNotify);

    connection_info_t* con = dmbus_connection(ctx);
    connection_setSignalEventHandler(con, SIGTERM, onSignal);
    connection_setSignalEventHandler(con, SIGINT, onSignal);
    connection_setSignalEventHandler(con, SIGPIPE, nullptr);
    if (!connection_connectToIPC(con, std::getenv(DMBUS_ENV_SYSTEM))) {
        std::printf("NOBUS\n");
        return 1;
    }
    notification_t* n = notification_createApplicationStarted(app.c_str());
    if (!ns.empty())
        notification_addParameter(n, notification_parameter_create("Namespace", ns.c_str()));
    for (const std::string& name : objects)
        notification_addParameter(n, notification_parameter_create("Object", name.c_str()));
    if (large || listSize)
        notification_addParameter(n, notification_parameter_create("Object", "Large"));
    dmbus_sendNotification(ctx, nullptr, 0, n);
    notification_destroy(n);

    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    // One pass puts the announcement on the wire before READY is told.
    if (connection_waitForEvents_r(&list, -1, nullptr, nullptr) >= 0)
        connection_handleEvents_r(&list, nullptr, nullptr);
    std::printf("READY\n");
    if (!probe.empty()) {
        // Sent after the announcement on the same peer: handled after it.
        request_t* req = request_create_getObject(probe.c_str(), 0, 0);
        request_setDoneHandler(req, onProbeDone);
        dmbus_sendRequest(ctx, nullptr, req);
    }
    while (!stop) {
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
    }
    // As the hosts do: the stopping notification, then one flush pass.
    notification_t* bye = notification_createApplicationStopping(app.c_str());
    dmbus_sendNotification(ctx, dmbus_systemBus(ctx, false), 0, bye);
    notification_destroy(bye);
    if (connection_waitForEvents_r(&list, -1, nullptr, nullptr) >= 0)
        connection_handleEvents_r(&list, nullptr, nullptr);
    llist_cleanup(&list);
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return 0;
}
