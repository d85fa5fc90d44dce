#ifndef DMBUS_DAEMON_TESTS_FAKE_SYSBUS_HPP
#define DMBUS_DAEMON_TESTS_FAKE_SYSBUS_HPP

/* A stand-in for the system bus inside the test process: listens on an IPC
 * socket, records every notification that reaches it (type, name,
 * parameters in order, sender), answers an announcement with a verdict
 * that accepts it, sends notifications to a peer, and gets objects from a
 * served socket. Driven by pump() on the test's thread. */

#include <dmbus/dmbus.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace daemon_test {

struct Note {
    uint32_t type = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    peer_info_t* from = nullptr;
};

class FakeSysBus {
public:
    explicit FakeSysBus(const std::string& path)
    {
        if (instances()++ == 0) {
            connection_initLibrary();
        }
        ctx_ = dmbus_create("fakesys", 0, nullptr);
        if (!ctx_) {
            return;
        }
        llist_initialize(&list_);
        llist_append(&list_, connection_getIterator(dmbus_connection(ctx_)));
        if (!path.empty()) {
            listen_ = connection_listenOnIPC(dmbus_connection(ctx_), path.c_str());
        }
        registry()[ctx_] = this;
        dmbus_setNotifyHandler(ctx_, &FakeSysBus::onNotify);
    }
    ~FakeSysBus()
    {
        registry().erase(ctx_);
        llist_cleanup(&list_);
        if (ctx_) {
            dmbus_destroy(ctx_);
        }
        if (--instances() == 0) {
            connection_exitLibrary();
        }
    }
    FakeSysBus(const FakeSysBus&) = delete;
    FakeSysBus& operator=(const FakeSysBus&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    bool listening() const { return listen_ != nullptr; }
    dmbus_t* context() { return ctx_; }
    const std::vector<Note>& notes() const { return notes_; }

    /* One pass; waits at most ms milliseconds (0: not at all). */
    void pump(int ms = 20)
    {
        fd_set rd;
        fd_set wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        if (connection_waitForEvents_r(&list_, ms > 0 ? ms : -1, &rd, &wr) >= 0) {
            connection_handleEvents_r(&list_, &rd, &wr);
        }
    }

    template <class Pred>
    bool pumpUntil(Pred pred, int seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            pump();
        }
        return true;
    }

    size_t count(uint32_t type) const
    {
        size_t n = 0;
        for (const Note& note : notes_) {
            n += note.type == type;
        }
        return n;
    }

    /* Sends a notification of `type` with the parameters to a peer. */
    bool send(peer_info_t* to, uint32_t type, const std::vector<std::pair<std::string, const char*>>& params)
    {
        notification_t* n = notification_create(type);
        if (!n) {
            return false;
        }
        for (const auto& [name, value] : params) {
            notification_addParameter(n, notification_parameter_create(name.c_str(), value));
        }
        bool sent = dmbus_sendNotification(ctx_, to, 0, n);
        notification_destroy(n);
        pump(0);
        return sent;
    }

    /* Object paths of a get of the whole tree from the bus at `uri`, and
     * the codes of error items; false when no answer came. */
    bool getAll(const std::string& uri, std::vector<std::string>& paths, std::vector<uint32_t>* errors = nullptr)
    {
        peer_info_t* peer = dmbus_client_connect(ctx_, uri.c_str());
        if (!peer) {
            return false;
        }
        bool ok = getFrom(peer, paths, errors);
        peer_close(peer);
        pump(0);
        return ok;
    }

    /* The same over a peer that is already there; the answer also shows
     * that the far side has handled what came before on that peer. */
    bool getFrom(peer_info_t* peer, std::vector<std::string>& paths, std::vector<uint32_t>* errors = nullptr)
    {
        request_t* req = request_create_getObject("", 0xFFFFFFFF,
                                                  request_get_parameters | request_get_children |
                                                      request_get_instances);
        bool done = false;
        request_setData(req, &done);
        request_setDoneHandler(req, [](request_t*, dmbus_t*, peer_info_t*, void* data) {
            *static_cast<bool*>(data) = true;
            return true;
        });
        bool ok = dmbus_sendRequest(ctx_, peer, req) && pumpUntil([&] { return done; }, 10);
        if (ok) {
            reply_t* reply = request_reply(req);
            for (reply_item_t* item = reply ? reply_firstItem(reply) : nullptr; item; item = reply_nextItem(item)) {
                if (reply_item_type(item) == 1) {
                    char* path = object_pathChar(reply_item_object(item), 0);
                    paths.emplace_back(path ? path : "");
                    std::free(path);
                } else if (reply_item_type(item) == 3 && errors) {
                    errors->push_back(reply_item_error(item));
                }
            }
        }
        request_destroy(req);
        return ok;
    }

private:
    static std::map<dmbus_t*, FakeSysBus*>& registry()
    {
        static std::map<dmbus_t*, FakeSysBus*> r;
        return r;
    }

    static int& instances()
    {
        static int n = 0;
        return n;
    }

    static bool onNotify(dmbus_t* ctx, peer_info_t* from, notification_t* n)
    {
        auto found = registry().find(ctx);
        if (found == registry().end()) {
            return true;
        }
        FakeSysBus* self = found->second;
        Note note;
        note.type = notification_type(n);
        note.name = notification_name(n);
        note.from = from;
        for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
            char* value = notification_parameter_value(p);
            const char* name = notification_parameter_name(p);
            note.params.emplace_back(name ? name : "", value ? value : "");
            std::free(value);
        }
        /* As the router does: an announcement gets its verdict, here every
         * object accepted. */
        if (note.type == notify_application_started && from) {
            notification_t* verdict = notification_create(notify_application_verdict);
            notification_setName(verdict, note.name.c_str());
            for (const auto& [name, value] : note.params) {
                if (name == "Object") {
                    notification_addParameter(verdict, notification_parameter_create("Accepted", value.c_str()));
                }
            }
            dmbus_sendNotification(ctx, from, 0, verdict);
            notification_destroy(verdict);
        }
        self->notes_.push_back(std::move(note));
        return true;
    }

    dmbus_t* ctx_ = nullptr;
    peer_info_t* listen_ = nullptr;
    llist_t list_{};
    std::vector<Note> notes_;
};

} // namespace daemon_test

#endif
