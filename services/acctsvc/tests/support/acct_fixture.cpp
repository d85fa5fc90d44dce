/*
 * Test support for the account plug-in: file helpers that place the access rights and clear saved
 * state, a trace capture, owned variant builders, and two bus clients. AcctBus::Impl runs three
 * bus contexts in this process on one list of event iterators: the plug-in server, a relay
 * listening on an IPC socket in a temporary directory, and a client. Client requests pass through
 * the relay, which stamps the uid chosen by the last call and renumbers them so that answers find
 * their way back. callOver and BusClient::run each send one request and pump a loop until a done
 * or cancel handler fires or ten seconds pass.
 */
#include "acct_fixture.h"

#include <acctsvc/acctsvc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace accttest {

std::string buildDir()
{
    // An unset GW_BUILD_DIR means the current directory, so the definition and ACL paths become
    // relative to where the test runs.
    const char* dir = std::getenv("GW_BUILD_DIR");
    return dir ? dir : ".";
}

std::string definitionPath()
{
    return buildDir() + "/lib/acctsvc/acctsvc.odl";
}

std::string aclSourcePath()
{
    return buildDir() + "/lib/acctsvc/acctsvc-acls.odl";
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, just as an empty file does; callers
    // cannot tell the two apart.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    // The old file is removed so that O_EXCL can create a fresh one; fchmod then sets the exact
    // mode, which open alone would narrow by the umask.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return false;
    // A short write counts as failure, just as a failed fchmod does.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

void installAcl()
{
    // A fatal assertion here only returns from this helper; the test that called it keeps running
    // unless it checks for failures itself.
    ASSERT_TRUE(writeFile(ACCTSVC_ACL_FILE, readFile(aclSourcePath()))) << "no private " << ACCTSVC_ACL_FILE;
}

void removeState()
{
    // Errors are ignored, so state that is already missing is no problem.
    unlink(ACCTSVC_CONFIG_FILE);
    unlink(ACCTSVC_IMAGE_PATH);
    unlink(ACCTSVC_RESTORE_MARKER);
}

// ---- traces -----------------------------------------------------------------

TraceCapture::TraceCapture() : savedLevel_(tvrTraceGetLevel())
{
    // The level is raised so every line reaches onLine; the destructor restores the saved level.
    tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
    tvrTraceSetCaptureHandler(onLine, this);
}

TraceCapture::~TraceCapture()
{
    // The handler is unhooked before the level is restored, so onLine is not called again with
    // this object.
    tvrTraceSetCaptureHandler(nullptr, nullptr);
    tvrTraceSetLevel(savedLevel_);
}

void TraceCapture::onLine(int level, const char*, const char* line, void* self)
{
    // self is the TraceCapture registered by the constructor.
    static_cast<TraceCapture*>(self)->lines_.push_back({level, line});
}

size_t TraceCapture::count(const std::string& fragment) const
{
    // Lines are counted, not occurrences: a line that holds the fragment twice adds one.
    size_t n = 0;
    for (const Line& l : lines_)
        n += l.text.find(fragment) != std::string::npos;
    return n;
}

bool TraceCapture::inOrder(const std::vector<std::string>& fragments) const
{
    // The match is greedy, and each line can advance at most one fragment. With fragments
    // {"a","b"} and a single line "ab", only "a" matches and the result is false. An empty
    // fragment list is always in order.
    size_t f = 0;
    for (const Line& l : lines_) {
        if (f < fragments.size() && l.text.find(fragments[f]) != std::string::npos)
            f++;
    }
    return f == fragments.size();
}

std::string TraceCapture::all() const
{
    std::string out;
    for (const Line& l : lines_)
        out += l.text + "\n";
    return out;
}

// ---- values -------------------------------------------------------------------

std::string Value::text() const
{
    // The text is allocated by variant_char and freed here; a null result becomes an empty string.
    char* t = variant_char(&v);
    std::string s = t ? t : "";
    std::free(t);
    return s;
}

Value str(const std::string& s)
{
    Value v;
    variant_setChar(&v.v, s.c_str());
    return v;
}

Value u32(uint32_t n)
{
    Value v;
    variant_setUInt32(&v.v, n);
    return v;
}

Value boolean(bool b)
{
    Value v;
    variant_setBool(&v.v, b);
    return v;
}

Value list(const std::vector<Value>& items)
{
    variant_list_t l;
    variant_list_initialize(&l);
    for (const Value& item : items)
        variant_list_add(&l, &item.v);
    Value v;
    variant_setListMove(&v.v, &l);
    variant_list_cleanup(&l);
    return v;
}

Value map(const std::vector<std::pair<std::string, Value>>& items)
{
    variant_map_t m;
    variant_map_initialize(&m);
    for (const auto& [key, item] : items)
        variant_map_add(&m, key.c_str(), &item.v);
    Value v;
    variant_setMapMove(&v.v, &m);
    variant_map_cleanup(&m);
    return v;
}

bool CallResult::succeeded() const
{
    // A call that answers false without any error item does not succeed, and neither does a
    // non-boolean return.
    return answered && errors.empty() && returnedTrue();
}

bool CallResult::hasErrorInfo(const std::string& info) const
{
    // Matching is exact and may hit any item, not only the first one.
    for (const ErrorItem& e : errors) {
        if (e.info == info)
            return true;
    }
    return false;
}

// ---- the bus ------------------------------------------------------------------

namespace {

// When the served model last changed: a save is complete once the image is newer.
timespec lastChange{};

bool recordChange(datamodel_t*, object_t*, parameter_t*, notification_t*)
{
    // Wall-clock time is used because it is the clock that file modification times use, and
    // waitForSave compares against one.
    clock_gettime(CLOCK_REALTIME, &lastChange);
    return true;
}

bool newer(const timespec& a, const timespec& b)
{
    // Seconds are compared first, and the nanoseconds only when the seconds are equal. {5,100} is
    // newer than {5,99}, {4,999} is not newer than {5,0}, and equal times are not newer.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

struct AcctBus::Impl {
    std::string dir;
    std::string path;
    dmbus_t* relay = nullptr;
    dmbus_t* server = nullptr;
    dmbus_t* client = nullptr;
    peer_info_t* serverSide = nullptr;
    peer_info_t* toRelay = nullptr;
    // Set by AcctBus::call just before sending, and stamped by onMessage on every request it
    // forwards.
    uint32_t stampUid = 0;
    uint32_t nextId = 1;
    // Maps a relay id to the original sender and that sender's own id; entries stay until
    // stopServer clears them.
    std::map<uint32_t, std::pair<peer_info_t*, uint32_t>> routes;
    // The iterators of every context, so that one wait and handle pass serves the relay, the
    // client and the server.
    llist_t loop;

    Impl()
    {
        // mkdtemp rewrites tmpl in place; the relay socket lives inside the directory it made.
        char tmpl[] = "/tmp/acct-bus-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/relay";
        llist_initialize(&loop);
        relay = dmbus_create("relay", 0, nullptr);
        client = dmbus_create("client", 0, nullptr);
        connection_listenOnIPC(dmbus_connection(relay), path.c_str());
        dmbus_setMessageHandler(relay, onMessage, this);
        llist_append(&loop, connection_getIterator(dmbus_connection(relay)));
        llist_append(&loop, connection_getIterator(dmbus_connection(client)));
        // The relay listens before the client connects, so the connection finds the socket.
        toRelay = connection_connectToIPC(dmbus_connection(client), path.c_str());
    }

    ~Impl()
    {
        // The server goes first, then the client and the relay; the socket file and its directory
        // are removed last.
        stopServer();
        dmbus_destroy(client);
        dmbus_destroy(relay);
        llist_cleanup(&loop);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    void pass(int ms = 10)
    {
        connection_waitForEvents_r(&loop, ms, nullptr, nullptr);
        connection_handleEvents_r(&loop, nullptr, nullptr);
    }

    template <typename F> bool until(F cond, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // cond is checked once more after the deadline, so a condition that is met in the last
        // pass still counts.
        while (!cond() && std::chrono::steady_clock::now() < end)
            pass();
        return cond();
    }

    bool startServer()
    {
        server = dmbus_create("acctsvc", 0, nullptr);
        if (!server)
            return false;
        // The iterator is added before the load, so even on a failed load server stays set and
        // stopServer later removes and destroys it.
        llist_append(&loop, connection_getIterator(dmbus_connection(server)));
        if (!datamodel_loadDefinition(dmbus_datamodel(server), definitionPath().c_str()))
            return false;
        // lastChange is reset, and the handler added, only after the definition loads, so loading
        // records no change. Until the model changes, any existing image counts as newer.
        lastChange = {};
        datamodel_addNotifyHandler(dmbus_datamodel(server), recordChange);
        peer_info_t* up = connection_connectToIPC(dmbus_connection(server), path.c_str());
        notification_t* n = notification_createApplicationStarted("acctsvc");
        // Cleared before sending, so a peer left from an earlier run cannot satisfy the wait;
        // onMessage sets it from the announcing notification.
        serverSide = nullptr;
        dmbus_sendNotification(server, up, 0, n);
        notification_destroy(n);
        return until([&] { return serverSide != nullptr; });
    }

    void stopServer()
    {
        if (!server)
            return;
        // The iterator is taken out of the loop before the connection is destroyed, so later
        // passes never touch it.
        llist_iterator_take(connection_getIterator(dmbus_connection(server)));
        dmbus_destroy(server);
        server = nullptr;
        serverSide = nullptr;
        // The routes pointed back to requests sent through the old server, which will not answer
        // them any more.
        routes.clear();
    }

    static bool onMessage(dmbus_t*, peer_info_t* from, dmbus_message_t* msg, void* data)
    {
        auto* r = static_cast<Impl*>(data);
        switch (dmbus_message_type(msg)) {
        case dmbus_msg_notification:
            if (notification_type(dmbus_message_notification(msg)) == 10)
                r->serverSide = from;
            return true;
        case dmbus_msg_request: {
            // The relay's own id replaces the sender's. For example, client id 7 becomes relay id
            // 3 and routes[3] = {client, 7}; the answer that carries 3 is sent back to the client
            // as 7.
            uint32_t id = r->nextId++;
            r->routes[id] = {from, dmbus_message_id(msg)};
            dmbus_message_setIdentity(msg, r->stampUid, 4242);
            dmbus_message_setId(msg, id);
            // Without an announced server the request is recorded but goes nowhere, and the caller
            // waits until its timeout.
            if (r->serverSide)
                dmbus_message_send(r->serverSide, msg);
            return true;
        }
        case dmbus_msg_close:
            return true;
        // Every other message type is treated as an answer; ids without a route are dropped.
        default: {
            auto it = r->routes.find(dmbus_message_id(msg));
            if (it == r->routes.end())
                return true;
            dmbus_message_setId(msg, it->second.second);
            dmbus_message_send(it->second.first, msg);
            return true;
        }
        }
    }
};

AcctBus::AcctBus(bool cleanState) : impl_(new Impl)
{
    // State is removed before the ACL is installed and the server starts, so the plug-in starts
    // without saved configuration; passing false keeps earlier files.
    if (cleanState)
        removeState();
    installAcl();
    started_ = impl_->startServer();
}

AcctBus::~AcctBus() = default;

bool AcctBus::restart()
{
    // The relay and the client keep their connection; only the server context is replaced and has
    // to announce itself again.
    impl_->stopServer();
    started_ = impl_->startServer();
    return started_;
}

void AcctBus::spin(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Runs for the whole period even when nothing happens, so timers due inside it fire.
    while (std::chrono::steady_clock::now() < end)
        impl_->pass();
}

bool AcctBus::waitForSave(int ms)
{
    // lastChange is read at every check, so a change made during the wait moves the goal.
    return impl_->until(
        [] {
            struct stat st {};
            return stat(ACCTSVC_IMAGE_PATH, &st) == 0 && newer(st.st_mtim, lastChange);
        },
        ms);
}

datamodel_t* AcctBus::dm()
{
    return impl_->server ? dmbus_datamodel(impl_->server) : nullptr;
}

object_t* AcctBus::users()
{
    return object_getObject(datamodel_root(dm()), "UserManagement.User", 0, 0);
}

object_t* AcctBus::groups()
{
    return object_getObject(datamodel_root(dm()), "UserManagement.Group", 0, 0);
}

object_t* AcctBus::user(const std::string& key)
{
    // Looks the instance up under the template by key notation.
    return object_getObject(users(), key.c_str(), path_attr_key_notation, 0);
}

object_t* AcctBus::group(const std::string& key)
{
    return object_getObject(groups(), key.c_str(), path_attr_key_notation, 0);
}

std::string AcctBus::value(object_t* obj, const char* param)
{
    // "<null>" stands for a missing object or a missing value; the allocated text is freed.
    char* t = obj ? object_parameterCharValue(obj, param) : nullptr;
    std::string s = t ? t : "<null>";
    std::free(t);
    return s;
}

namespace {

struct Pending {
    CallResult result;
    bool done = false;

    static bool onDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* p = static_cast<Pending*>(data);
        // Every reply item is walked: errors are collected with null texts kept as empty strings,
        // and a function return supplies the return value and the named out arguments.
        for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) == reply_type_error) {
                const char* d = reply_item_errorDescription(it);
                const char* i = reply_item_errorInfo(it);
                p->result.errors.push_back({reply_item_error(it), d ? d : "", i ? i : ""});
            } else if (reply_item_type(it) == reply_type_function_return) {
                variant_copy(&p->result.retval.v, reply_item_returnValue(it));
                argument_value_list_t* outs = reply_item_returnArguments(it);
                for (auto* a = argument_valueFirstArgument(outs); a; a = argument_valueNextArgument(a)) {
                    Value v;
                    variant_copy(&v.v, argument_value(a));
                    p->result.outs.emplace_back(argument_valueName(a), v);
                }
            }
        }
        // Only a done answer sets answered; a cancel sets just done, which leaves answered false.
        p->result.answered = true;
        p->done = true;
        return true;
    }
    static void onCancel(request_t*, void* data) { static_cast<Pending*>(data)->done = true; }
};

} // namespace

CallResult callOver(dmbus_t* ctx, peer_info_t* peer, llist_t* loop, const std::string& fn,
                    const std::vector<Arg>& args, bool named)
{
    Pending pending;
    request_t* req = request_create_executeFunction("UserManagement", fn.c_str(),
                                                    named ? request_function_named_args : 0);
    for (const Arg& a : args)
        request_addParameter(req, named ? a.name.c_str() : "", &a.value.v);
    // pending lives on this frame, so the request that points at it is destroyed before return.
    request_setData(req, &pending);
    request_setDoneHandler(req, Pending::onDone);
    request_setCancelHandler(req, Pending::onCancel);
    // With no peer, or when sending fails, the result comes back at once and unanswered.
    if (peer && dmbus_sendRequest(ctx, peer, req)) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pending.done && std::chrono::steady_clock::now() < end) {
            connection_waitForEvents_r(loop, 10, nullptr, nullptr);
            connection_handleEvents_r(loop, nullptr, nullptr);
        }
    }
    request_destroy(req);
    return pending.result;
}

CallResult AcctBus::call(const std::string& fn, const std::vector<Arg>& args, uint32_t uid, bool named)
{
    // The uid is stored before sending and read by the relay when it forwards, so it applies to
    // this call's request.
    impl_->stampUid = uid;
    return callOver(impl_->client, impl_->toRelay, &impl_->loop, fn, args, named);
}

// ---- a client of the real system bus -------------------------------------------

BusClient::BusClient() : ctx_(dmbus_create("acct-test-client", 0, nullptr))
{
    // The list is initialized before the context check, so the destructor can always clean it up.
    llist_initialize(&loop_);
    if (!ctx_)
        return;
    llist_append(&loop_, connection_getIterator(dmbus_connection(ctx_)));
    const char* path = std::getenv("DMBUS_SYSTEM");
    // peer_ stays null if the connection fails, which connected() reports.
    peer_ = connection_connectToIPC(dmbus_connection(ctx_), path ? path : "/var/run/dmbus_sys");
}

BusClient::~BusClient()
{
    if (ctx_)
        dmbus_destroy(ctx_);
    llist_cleanup(&loop_);
}

CallResult BusClient::call(const std::string& fn, const std::vector<Arg>& args, bool named)
{
    return callOver(ctx_, peer_, &loop_, fn, args, named);
}

namespace {

struct GetState {
    bool done = false;
    std::vector<uint32_t> errors;
    std::string param;
    std::string value = "<none>";
    static bool onDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* g = static_cast<GetState*>(data);
        for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) == reply_type_error) {
                g->errors.push_back(reply_item_error(it));
            } else if (reply_item_type(it) == reply_type_object && !g->param.empty()) {
                object_t* obj = reply_item_object(it);
                if (parameter_t* p = object_getParameter(obj, g->param.c_str())) {
                    // A value the caller may not read comes without one: untyped or a string without text.
                    const variant_t* v = parameter_getValue(p);
                    bool none = !v || variant_type(v) == variant_type_unknown ||
                                (variant_type(v) == variant_type_string && !variant_da_char(v));
                    char* t = none ? nullptr : variant_char(v);
                    g->value = t ? t : "<no value>";
                    std::free(t);
                }
            }
        }
        g->done = true;
        return true;
    }
    static void onCancel(request_t*, void* data) { static_cast<GetState*>(data)->done = true; }
};

} // namespace

// Returns done, which a cancel also sets; errors and value are copied out even after a timeout.
bool BusClient::run(request_t* req, std::vector<uint32_t>* errors, std::string* value, const std::string& param)
{
    GetState state;
    state.param = param;
    request_setData(req, &state);
    request_setDoneHandler(req, GetState::onDone);
    request_setCancelHandler(req, GetState::onCancel);
    if (peer_ && dmbus_sendRequest(ctx_, peer_, req)) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!state.done && std::chrono::steady_clock::now() < end) {
            connection_waitForEvents_r(&loop_, 10, nullptr, nullptr);
            connection_handleEvents_r(&loop_, nullptr, nullptr);
        }
    }
    request_destroy(req);
    if (errors)
        *errors = state.errors;
    if (value)
        *value = state.value;
    return state.done;
}

std::string BusClient::get(const std::string& path, const std::string& param)
{
    std::string value;
    // Any errors of the get are discarded; only the value text comes back.
    run(request_create_getObject(path.c_str(), 0, request_get_parameters | request_attr_key_notation), nullptr,
        &value, param);
    return value;
}

bool BusClient::set(const std::string& path, const std::string& param, const Value& value)
{
    request_t* req = request_create_setObject(path.c_str(), request_attr_key_notation);
    request_addParameter(req, param.c_str(), &value.v);
    std::vector<uint32_t> errors;
    // The empty param keeps object replies from being inspected; success needs a done answer
    // without any error item.
    return run(req, &errors, nullptr, "") && errors.empty();
}

bool BusClient::waitForHost(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        CallResult r = call("getGroups", {});
        // Any answer without error items counts; between tries the loop sleeps 20 ms.
        if (r.answered && r.errors.empty())
            return true;
        usleep(20000);
    }
    return false;
}

std::string runAs(uint32_t uid, const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe>";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The gid is changed before the uid, because a process that has dropped its uid may no
        // longer be allowed to change its gid.
        std::string out = setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 ? fn() : "<setuid>";
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void) ignored;
        // _exit leaves the child without running the exit handlers and test teardown it inherited
        // from the parent.
        _exit(0);
    }
    // The parent closes its write end, so read sees end of file once the child has exited.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A signal or a non-zero exit is reported as bracketed text in place of the child's output.
    if (WIFSIGNALED(status))
        return "<killed by signal " + std::to_string(WTERMSIG(status)) + ">";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    return out;
}

} // namespace accttest
