// The account plug-in under test: its definition loaded into a bus context
// in this process, reached through a relay that stamps the caller's uid
// (as the system-bus router does), plus trace capture and argument helpers.
#pragma once

#include <acctsvc.h>
#include <acctsvc/acctsvc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace accttest {

std::string buildDir();
// The definition as dmbus_plugin -c takes it, and the access rights file.
std::string definitionPath();
std::string aclSourcePath();
// Puts the access rights where the plug-in loads them (private namespace).
void installAcl();
// Removes what a start leaves: configuration, image, marker.
void removeState();
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// Every trace line while it lives, at the highest level.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    struct Line {
        int level;
        std::string text;
    };
    const std::vector<Line>& lines() const { return lines_; }
    // Lines whose text contains the fragment.
    size_t count(const std::string& fragment) const;
    bool has(const std::string& fragment) const { return count(fragment) > 0; }
    // Whether the fragments appear in lines in this order.
    bool inOrder(const std::vector<std::string>& fragments) const;
    std::string all() const;
    void clear() { lines_.clear(); }

private:
    static void onLine(int level, const char* zone, const char* line, void* self);
    std::vector<Line> lines_;
    uint32_t savedLevel_;
};

// An owned variant value.
struct Value {
    variant_t v{};
    Value() = default;
    Value(const Value& o) { variant_copy(&v, &o.v); }
    Value& operator=(const Value& o)
    {
        if (this != &o) {
            variant_cleanup(&v);
            variant_copy(&v, &o.v);
        }
        return *this;
    }
    ~Value() { variant_cleanup(&v); }
    std::string text() const;
};
Value str(const std::string& s);
Value u32(uint32_t n);
Value boolean(bool b);
Value list(const std::vector<Value>& items);
Value map(const std::vector<std::pair<std::string, Value>>& items);

struct Arg {
    std::string name;
    Value value;
};

struct ErrorItem {
    uint32_t code;
    std::string desc;
    std::string info;
};

struct CallResult {
    bool answered = false;
    std::vector<ErrorItem> errors;
    Value retval;
    std::vector<std::pair<std::string, Value>> outs;
    // The boolean return of a done call without error items.
    bool succeeded() const;
    bool returnedTrue() const { return variant_type(&retval.v) == variant_type_bool && variant_bool(&retval.v); }
    bool hasErrorInfo(const std::string& info) const;
};

// Sends an execute request for UserManagement.fn over peer and runs the
// loop until its answer is complete.
CallResult callOver(dmbus_t* ctx, peer_info_t* peer, llist_t* loop, const std::string& fn,
                    const std::vector<Arg>& args, bool named = true);

// A client of the system bus ($DMBUS_SYSTEM, else /var/run/dmbus_sys).
class BusClient {
public:
    BusClient();
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;
    bool connected() const { return peer_ != nullptr; }
    CallResult call(const std::string& fn, const std::vector<Arg>& args, bool named = true);
    // The value of one parameter of the object at path (key notation) as
    // text; "<no value>" when the caller may see it but not its value,
    // "<none>" when the answer has no such parameter.
    std::string get(const std::string& path, const std::string& param);
    // A set of one parameter; true when the answer holds no error.
    bool set(const std::string& path, const std::string& param, const Value& value);
    // Calls until the host answers (it has announced itself) or ms passed.
    bool waitForHost(int ms = 10000);

private:
    bool run(request_t* req, std::vector<uint32_t>* errors, std::string* value, const std::string& param);
    dmbus_t* ctx_;
    peer_info_t* peer_ = nullptr;
    llist_t loop_;
};

// Runs fn in a child process with the uid and gid given; its text result.
std::string runAs(uint32_t uid, const std::function<std::string()>& fn);

// server (acctsvc) <- relay (stamps uids) <- client
class AcctBus {
public:
    // Installs the access rights and loads the definition: the plug-in starts.
    explicit AcctBus(bool cleanState = true);
    ~AcctBus();
    AcctBus(const AcctBus&) = delete;
    AcctBus& operator=(const AcctBus&) = delete;

    bool started() const { return started_; }
    // Positional arguments have empty names and go without 0x8000.
    CallResult call(const std::string& fn, const std::vector<Arg>& args, uint32_t uid = 0, bool named = true);
    // Stops the plug-in's host context (its cleanup runs) and starts a new one.
    bool restart();
    // Runs the event loop for about ms milliseconds (timers fire).
    void spin(int ms);
    // Runs the loop until the image is newer than the model's last change
    // (the pending save was written), or ms passed.
    bool waitForSave(int ms = 3000);

    datamodel_t* dm();
    object_t* users();
    object_t* groups();
    object_t* user(const std::string& key);
    object_t* group(const std::string& key);
    static std::string value(object_t* obj, const char* param);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

} // namespace accttest
