/* setting: the application-change-setting notification, which a host
 * takes its trace levels from ("TraceLevel", or a trace zone's name). */
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "ops.h"
#include "report.h"

namespace {

/* The router passes a setting on only from root or from its own user, and
 * answers nobody either way: the refusal is said here, from the
 * credentials of its socket. Over TCP they are not known; the setting goes. */
bool may_send(peer_info_t* peer, uid_t* router)
{
    int fd = peer_getFd(peer);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
        return true;
    }
    struct ucred cred {};
    len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return true;
    }
    *router = cred.uid;
    uid_t self = geteuid();
    return self == 0 || self == cred.uid;
}

} // namespace

int op_setting(bus_session& bus, const cli_options& options)
{
    uid_t router = 0;
    if (!may_send(bus.peer(), &router)) {
        say("%s %s: the bus passes settings on only from root or from its own user (uid %u)", options.verb,
            options.target.c_str(), static_cast<unsigned>(router));
        return exit_failure;
    }
    notification_t* n = notification_create(notify_application_change_setting);
    bool ok = n && notification_setName(n, options.target.c_str());
    for (const assignment& a : options.values) {
        notification_parameter_t* p = ok ? notification_parameter_create(a.name.c_str(), a.value.c_str()) : nullptr;
        ok = p && notification_addParameter(n, p);
    }
    ok = ok && dmbus_sendNotification(bus.context(), bus.peer(), 0, n);
    notification_destroy(n);
    if (!ok) {
        say("%s %s: cannot send to %s: %s", options.verb, options.target.c_str(), bus.endpoint().c_str(),
            error_string(dmbus_error));
        return exit_failure;
    }
    /* A request the bus answers itself, behind the setting on the same
     * connection: once it is answered, the setting has been read and
     * passed on. */
    request_ptr req(request_create_openSession(""));
    return await_answer(bus, options.verb, options.target, req.get()) ? exit_ok : exit_failure;
}
