/* A bus client for the dump tool's transcripts: changes a served model so
 * that a watching dmbus_dump gets notifications.
 *
 *   dmbus_dump_test_call URI set NAME=VALUE...   values of the URI's object
 *   dmbus_dump_test_call URI add KEY             an instance of the template
 *   dmbus_dump_test_call URI delete              the URI's instance
 *
 * Paths are in slash notation. Status 0 when the request was answered
 * without error items; the error items are printed on stderr. */

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <dmbus/dmbus.h>

namespace {

// Both flags are written only by the request handlers and the event loop in main; finished ends
// the loop, and failed decides the exit status.
bool finished = false;
bool failed = false;

// Scans every item of the reply and reports each error item; error items mark the run as failed,
// but the handler still returns true.
bool onReply(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_error) {
            fprintf(stderr, "error 0x%08X %s %s\n", reply_item_error(item), reply_item_errorDescription(item),
                    reply_item_errorInfo(item));
            failed = true;
        }
    }
    return true;
}

// The done handler only stops the event loop; the result has already been recorded by onReply.
bool onDone(request_t*, dmbus_t*, peer_info_t*, void*)
{
    finished = true;
    return true;
}

// A canceled request counts as a failure and also ends the loop, so main never waits forever for a
// reply that will not come.
void onCancel(request_t*, void*)
{
    failed = true;
    finished = true;
}

// Returns NULL for an unknown verb or a wrong argument count, which main reports as a usage error
// with status 2.
request_t* makeRequest(const char* path, int count, char** args, const char* verb)
{
    const uint32_t slash = 0x2;
    if (strcmp(verb, "set") == 0 && count > 0) {
        request_t* req = request_create_setObject(path, slash);
        for (int i = 0; req && i < count; ++i) {
            // Each argument is split at its first '=', so "Name=a=b" sets Name to "a=b"; an
            // argument without '=' discards the whole request.
            const char* eq = strchr(args[i], '=');
            if (!eq) {
                request_destroy(req);
                return nullptr;
            }
            // Every value is sent as a string variant, whatever type the target parameter has.
            variant_t value;
            variant_initialize(&value, variant_type_string);
            variant_setChar(&value, eq + 1);
            bool ok = request_addParameter(req, std::string(args[i], static_cast<size_t>(eq - args[i])).c_str(), &value);
            variant_cleanup(&value);
            if (!ok) {
                request_destroy(req);
                return nullptr;
            }
        }
        return req;
    }
    if (strcmp(verb, "add") == 0 && count == 1) {
        return request_create_addInstance(path, 0, args[0], slash);
    }
    if (strcmp(verb, "delete") == 0 && count == 0) {
        return request_create_deleteInstance(path, slash);
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // At least the URI and the verb are needed; the verb's own arguments are checked later by
    // makeRequest.
    if (argc < 3) {
        fprintf(stderr, "usage: %s URI set NAME=VALUE... | URI add KEY | URI delete\n", argv[0]);
        return 2;
    }
    connection_initLibrary();
    dmbus_t* context = dmbus_create("dmbus_dump_test_call", 0, nullptr);
    uri_t* uri = nullptr;
    peer_info_t* peer = context ? connection_connect(dmbus_connection(context), argv[1], &uri) : nullptr;
    request_t* req = nullptr;
    // Stays 1 on a connection or send failure; only a completed event loop can change it to 0.
    int status = 1;
    if (!peer) {
        fprintf(stderr, "cannot connect to %s\n", argv[1]);
    } else if (!(req = makeRequest(uri_getPath(uri) ? uri_getPath(uri) : "/", argc - 3, argv + 3, argv[2]))) {
        fprintf(stderr, "usage: %s URI set NAME=VALUE... | URI add KEY | URI delete\n", argv[0]);
        status = 2;
    } else {
        request_setReplyHandler(req, onReply);
        request_setDoneHandler(req, onDone);
        request_setCancelHandler(req, onCancel);
        if (dmbus_sendRequest(context, peer, req)) {
            llist_t list;
            llist_initialize(&list);
            llist_append(&list, connection_getIterator(dmbus_connection(context)));
            // Runs event passes until a done or cancel handler fires; a failed wait counts as a
            // failure and stops the loop.
            while (!finished) {
                fd_set rd;
                fd_set wr;
                if (connection_waitForEvents_r(&list, 0, &rd, &wr) < 0) {
                    failed = true;
                    break;
                }
                connection_handleEvents_r(&list, &rd, &wr);
            }
            llist_cleanup(&list);
            status = failed ? 1 : 0;
        }
        request_destroy(req);
    }
    uri_destroy(uri);
    if (context) {
        dmbus_destroy(context);
    }
    connection_exitLibrary();
    return status;
}
