// Parameters: building, accessors, staging, handlers.
#include "model.h"

#include <cstdlib>
#include <cstring>

// Frees dst, takes src's contents over, and zeroes src so that src no longer refers to anything
// dst now holds.
void dm::moveVariant(variant_t* dst, variant_t* src)
{
    variant_cleanup(dst);
    *dst = *src;
    std::memset(src, 0, sizeof *src);
}

namespace {

// Walks from the parameter through its chain of definitions and returns the first non-null result.
// A copy with no handler of its own therefore uses its definition's handler.
template <typename F> auto resolve(const parameter_t* p, F get) -> decltype(get(p))
{
    for (; p; p = p->def) {
        if (auto v = get(p))
            return v;
    }
    return nullptr;
}

} // namespace

// Discards the staged value and restores the state to created or ready. When the owner's last
// staged parameter goes, a modified owner becomes ready again.
void dm::unstage(parameter_t* param)
{
    if (!param->staged)
        return;
    param_extra& x = *param->ext; // made when it was staged
    llist_iterator_take(&x.stage);
    variant_cleanup(&x.modified);
    param->staged = false;
    x.validated = false;
    object_t* owner = param->owner;
    param->state = owner->state == object_state_created ? parameter_state_created : parameter_state_ready;
    // The count is only decremented when it is non-zero. The owner goes back to ready only when
    // the count reaches 0 and the owner was modified.
    if (owner->stagedCount && --owner->stagedCount == 0 && owner->state == object_state_modified)
        owner->state = object_state_ready;
}

namespace {

// Stages what convert made of the new value on param.
template <typename Convert> bool stageWith(parameter_t* param, Convert convert)
{
    if (!dm::alive(param->owner))
        return dm::fail(dmbus_error_object_deleted);
    // Made first, so that nothing converted is left to free if it fails.
    param_extra* x = &param->extra();
    variant_t converted{};
    // A failed conversion leaves any earlier staged value and the staging lists as they were.
    if (!convert(&converted)) {
        variant_cleanup(&converted);
        return false;
    }
    datamodel_t* dm = param->owner->dm;
    dm::moveVariant(&x->modified, &converted);
    // The first staging links the parameter into the model's staging and counts it once for the
    // owner. Restaging only replaces the value, so stagedCount is never incremented twice.
    if (!param->staged) {
        param->staged = true;
        llist_append(&dm->stagedParams, &x->stage);
        object_t* owner = param->owner;
        owner->stagedCount++;
        if (owner->state == object_state_ready)
            owner->state = object_state_modified;
    }
    // Staged anew: its validator must see this value too.
    x->validated = false;
    param->state = param->owner->state == object_state_created ? parameter_state_created : parameter_state_modified;
    return true;
}

} // namespace

// Stages value after converting it to the parameter's own type.
bool dm::stageValue(parameter_t* param, const variant_t* value)
{
    return stageWith(param, [&](variant_t* out) { return convertValue(out, value, param->type); });
}

bool dm::refresh(parameter_t* param)
{
    // The read handler is skipped while the parameter's write handler runs (inWrite) and for
    // parameters inside a template definition. In those cases the stored value is used as it is.
    if (param->inWrite || inDefinition(param->owner))
        return true;
    parameter_readHandler read = parameter_getReadHandler(param);
    if (!read)
        return true;
    // The read handler writes straight into the live value, and its failure is reported as
    // handler_failed.
    if (!read(param, &param->value))
        return fail(dmbus_error_handler_failed);
    return true;
}

extern "C" parameter_t* object_addParameter(object_t* obj, const char* name, parameter_type_t type,
                                           uint32_t attributes)
{
    // The owner must be live, and the type must lie between unknown and reference inclusive.
    if (!obj || !dm::alive(obj) || type < parameter_type_unknown || type > parameter_type_reference) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (!dm::validName(name)) {
        dm::fail(dmbus_error_invalid_name);
        return nullptr;
    }
    if (dm::findParameter(obj, name)) {
        dm::fail(dmbus_error_already_exists);
        return nullptr;
    }
    return guarded<parameter_t*>(nullptr, [&] {
        auto p = std::make_unique<parameter_t>();
        obj->dm->made++;
        p->owner = obj;
        p->name = name;
        p->type = type;
        p->attrs = attributes;
        p->state = obj->state == object_state_created ? parameter_state_created : parameter_state_ready;
        // The initial value takes the variant type that matches the parameter type.
        if (!variant_initialize(&p->value, parameter_variantType(type)))
            throw std::bad_alloc();
        dm::appendParameter(obj, p.get());  // its name was looked up above
        parameter_t* param = p.release();
        // After linking, the new parameter also goes to every copy of obj, except instances when
        // it is template-only.
        dm::propagateParameter(obj, param);
        return param;
    });
}

// Replaces the live value directly after conversion. There is no staging, no validation and no
// notification.
extern "C" bool parameter_setInitialValue(parameter_t* param, const variant_t* value)
{
    if (!param || !value)
        return dm::fail(dmbus_error_invalid_parameter);
    variant_t converted{};
    if (!dm::convertValue(&converted, value, param->type)) {
        variant_cleanup(&converted);
        return false;
    }
    dm::moveVariant(&param->value, &converted);
    return true;
}

extern "C" bool parameter_setAttributes(parameter_t* param, uint32_t attributes)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    param->attrs = attributes;
    return true;
}

extern "C" bool parameter_setState(parameter_t* param, parameter_state_t state)
{
    if (!param || state < parameter_state_invalid || state > parameter_state_validate_created)
        return dm::fail(dmbus_error_invalid_parameter);
    param->state = state;
    return true;
}

extern "C" const char* parameter_name(const parameter_t* param)
{
    return param ? param->name.c_str() : nullptr;
}

extern "C" parameter_type_t parameter_type(const parameter_t* param)
{
    return param ? param->type : parameter_type_unknown;
}

extern "C" uint32_t parameter_attributes(const parameter_t* param)
{
    return param ? param->attrs : 0;
}

extern "C" parameter_state_t parameter_state(const parameter_t* param)
{
    return param ? param->state : parameter_state_invalid;
}

extern "C" bool parameter_isReadOnly(const parameter_t* param)
{
    return param && (param->attrs & parameter_attr_read_only);
}

extern "C" object_t* parameter_owner(const parameter_t* param)
{
    return param ? param->owner : nullptr;
}

extern "C" parameter_t* parameter_definition(const parameter_t* param)
{
    return param ? param->def : nullptr;
}

// Only parameters of the same owner compare. Any other pair, or a null, gives false.
extern "C" bool parameter_isBefore(const parameter_t* a, const parameter_t* b)
{
    return a && b && a->owner == b->owner && a->seq < b->seq;
}

extern "C" variant_t* parameter_getValue(parameter_t* param)
{
    if (!param) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // The read handler refreshes the live value before a pointer to it is returned.
    return dm::refresh(param) ? &param->value : nullptr;
}

extern "C" variant_t* parameter_getModifiedValue(parameter_t* param)
{
    if (!param) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    // Returns the staged value when there is one, and the live value otherwise.
    return param->staged ? &param->ext->modified : &param->value;
}

extern "C" bool parameter_isModified(const parameter_t* param)
{
    return param && param->staged;
}

extern "C" bool parameter_setValue(parameter_t* param, const variant_t* value)
{
    if (!param || !value)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::stageValue(param, value); });
}

// Wraps the text in a temporary string variant, which stageValue converts to the parameter's type.
// The temporary is freed whether or not this succeeds.
extern "C" bool parameter_setCharValue(parameter_t* param, const char* text)
{
    if (!param || !text)
        return dm::fail(dmbus_error_invalid_parameter);
    variant_t v{};
    bool ok = variant_setChar(&v, text) && parameter_setValue(param, &v);
    variant_cleanup(&v);
    return ok;
}

// The validator stays unowned until parameter_setValidator assigns it to a parameter.
extern "C" param_validator_t* param_validator_create_custom(parameter_validateHandler fn, void* data)
{
    if (!fn) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    auto* v = new (std::nothrow) param_validator_t;
    if (!v) {
        dm::fail(dmbus_error_no_memory);
        return nullptr;
    }
    v->fn = fn;
    v->data = data;
    return v;
}

extern "C" void param_validator_destroy(param_validator_t* validator)
{
    // Only unowned validators are deleted here. An owned one is deleted when it is replaced or
    // when its parameter is destroyed.
    if (validator && !validator->owner)
        delete validator;
}

extern "C" bool parameter_setValidator(parameter_t* param, param_validator_t* validator)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    // Setting the current validator again changes nothing. A validator owned by any parameter is
    // refused, so each validator has at most one owner.
    if (validator == param->validator())
        return true;
    if (validator && validator->owner)
        return dm::fail(dmbus_error_invalid_state);
    return guarded(false, [&] {
        param_extra& x = param->extra();
        // The previous validator belongs to this parameter, so it is deleted here.
        delete x.validator;
        x.validator = validator;
        if (validator)
            validator->owner = param;
        return true;
    });
}

extern "C" param_validator_t* parameter_validator(const parameter_t* param)
{
    return resolve(param, [](const parameter_t* p) { return p->validator(); });
}

extern "C" bool parameter_setReadHandler(parameter_t* param, parameter_readHandler handler)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    // Clearing a handler that was never set does not allocate extra data.
    if (!handler && !param->ext)
        return true;
    return guarded(false, [&] {
        param->extra().read = handler;
        return true;
    });
}

extern "C" bool parameter_setWriteHandler(parameter_t* param, parameter_writeHandler handler)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!handler && !param->ext)
        return true;
    return guarded(false, [&] {
        param->extra().write = handler;
        return true;
    });
}

extern "C" parameter_readHandler parameter_getReadHandler(const parameter_t* param)
{
    return resolve(param, [](const parameter_t* p) { return p->readHandler(); });
}

extern "C" parameter_writeHandler parameter_getWriteHandler(const parameter_t* param)
{
    return resolve(param, [](const parameter_t* p) { return p->writeHandler(); });
}

extern "C" bool parameter_readValue(parameter_t* param, uint32_t uid, variant_t* out)
{
    if (!param || !out)
        return dm::fail(dmbus_error_invalid_parameter);
    // Access is checked before the read handler runs, so a denied reader never triggers it.
    if (!parameter_canReadValue(param, uid))
        return dm::fail(dmbus_error_access_denied);
    if (!dm::refresh(param))
        return false;
    return variant_copy(out, &param->value);
}

// Checks, in this order, arguments, access rights and the read-only attribute. Each one fails with
// its own error.
static bool mayWrite(parameter_t* param, uint32_t uid, const variant_t* value)
{
    if (!param || !value)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!parameter_canWrite(param, uid))
        return dm::fail(dmbus_error_access_denied);
    if (param->attrs & parameter_attr_read_only)
        return dm::fail(dmbus_error_read_only);
    return true;
}

extern "C" bool parameter_writeValue(parameter_t* param, uint32_t uid, const variant_t* value)
{
    return mayWrite(param, uid, value) && parameter_setValue(param, value);
}

// The same as parameter_writeValue, except that the value is converted with takeValue rather than
// convertValue.
bool dm::writeValueTaking(parameter_t* param, uint32_t uid, variant_t* value)
{
    return mayWrite(param, uid, value) && guarded(false, [&] {
               return stageWith(param, [&](variant_t* out) { return takeValue(out, value, param->type); });
           });
}
