// What a get or find answer includes, from the request's attribute bits.
#pragma once

#include <algorithm>
#include <vector>

#include <dmbus/dm/function.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "bus_internal.h"

namespace dmbus::bus {

// Without any of parameters, children, instances and template info, a get
// retrieves parameters, children and instances, but no template info.
struct Selection {
    bool params, children, instances, templates;
    explicit Selection(uint32_t attrs)
    {
        bool none = !(attrs & (request_get_parameters | request_get_children | request_get_instances |
                               request_get_template_info));
        params = none || (attrs & request_get_parameters);
        children = none || (attrs & request_get_children);
        instances = none || (attrs & request_get_instances);
        templates = attrs & request_get_template_info;
    }
};

inline bool childSelected(object_t* c, const Selection& sel, bool stubs)
{
    if (!object_isTemplate(c))
        return sel.children;
    return stubs ? (sel.children || sel.templates) : (sel.children || sel.templates || sel.instances);
}

// The parameters a get answers with, in the object's order: those whose
// value the caller may read (which it may then see too). A parameter subset
// holds names without values, each looked up by name, so that one name
// costs the same among ten parameters as among thousands; none means all.
inline void selectParameters(object_t* obj, const ObjectFilter& f, std::vector<parameter_t*>& out)
{
    bool any = false;
    const dmbus_error_t before = dmbus_error;
    for (auto* a = f.names ? argument_valueFirstArgument(f.names) : nullptr; a; a = argument_valueNextArgument(a)) {
        if (!a->name || !*a->name)
            continue;
        any = true;
        parameter_t* p = object_getParameter(obj, a->name);
        if (p && parameter_canReadValue(p, f.uid))
            out.push_back(p);
    }
    dmbus_error = before; // a name the object lacks is no failure here
    if (any) {
        std::sort(out.begin(), out.end(), parameter_isBefore);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return;
    }
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p))
        if (parameter_canReadValue(p, f.uid))
            out.push_back(p);
}

}  // namespace dmbus::bus
