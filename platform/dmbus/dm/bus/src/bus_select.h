// What a get or find answer includes, from the request's attribute bits.
#pragma once

#include <cstring>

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

// A parameter subset holds names without values; none means all.
inline bool parameterSelected(parameter_t* p, const ObjectFilter& f)
{
    if (f.names) {
        bool any = false, hit = false;
        for (auto* a = argument_valueFirstArgument(f.names); a; a = argument_valueNextArgument(a)) {
            if (!a->name || !*a->name)
                continue;
            any = true;
            if (std::strcmp(a->name, parameter_name(p)) == 0)
                hit = true;
        }
        if (any && !hit)
            return false;
    }
    return parameter_canRead(p, f.uid);
}

}  // namespace dmbus::bus
