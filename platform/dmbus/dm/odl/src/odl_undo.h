// The undo log of one load: one small record per change the load made to
// what existed before it, undone newest first when the load fails. What the
// load created needs no records inside it: it goes as a whole.
#ifndef DMBUS_DM_ODL_UNDO_H
#define DMBUS_DM_ODL_UNDO_H

#include "model.h"

#include <functional>
#include <vector>

namespace odl {

class UndoLog {
public:
    UndoLog() = default;
    UndoLog(const UndoLog&) = delete;
    UndoLog& operator=(const UndoLog&) = delete;
    // Frees the old values of a load that stood.
    ~UndoLog();

    // Room for one more record: a creation is recorded after it is made,
    // so its record must not fail for memory.
    void prepare();

    // Each call records before the change is made (the caller makes it
    // after), so a record that fails for memory leaves nothing half done.
    void createdObject(object_t* obj);
    void attributes(object_t* obj);
    void createdInstance(object_t* tmpl, object_t* inst, uint64_t nextIndex);
    void createdParameter(object_t* owner, parameter_t* param);
    void createdFunction(object_t* owner, function_t* fn);
    void readHandler(parameter_t* param);
    void writeHandler(parameter_t* param);
    void validator(parameter_t* param);
    void call(function_t* fn);
    void instanceHandler(object_t* tmpl, bool added);
    void acl(const void* owner, acl_list* list);
    void deletion(object_t* tmpl, object_t* inst);
    // Takes value as the parameter's new value, keeping the old one.
    void setValue(parameter_t* param, variant_t& value);

    // Undoes every change, newest first. live tells whether a target still
    // exists (handlers that ran in a commit may have deleted instances).
    void rollback(const std::function<bool(const void*)>& live);

private:
    enum class Kind : uint8_t {
        object,
        attrs,
        instance,
        param,
        function,
        read,
        write,
        validator,
        call,
        added,
        deleted,
        acl,
        deletion,
        value,
    };
    struct Step {
        Kind kind;
        uint32_t n = 0;          // attributes, an instance's index, an access-list snapshot
        void* target = nullptr;  // what live() is asked about
        object_t* owner = nullptr;
        union {
            uint64_t nextIndex;
            parameter_readHandler read;
            parameter_writeHandler write;
            param_validator_t* validator;
            function_handler call;
            object_instanceHandler handler;
            acl_list* list;
            variant_t old;
        };
        Step() : old{} {}
    };
    Step& add(Kind kind, void* target);
    void undo(Step& s);

    std::vector<Step> steps_;
    std::vector<acl_list> lists_;
};

} // namespace odl

#endif
