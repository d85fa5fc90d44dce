// datamodel_loadDefinition: parse the whole file, then apply it to the model
// with an undo log, so that a load that fails anywhere leaves no trace.
#include "model.h"
#include "odl_ast.h"
#include "odl_plugin.h"
#include "odl_types.h"
#include "odl_undo.h"

#include <tvrtrace/tvrtrace.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

using odl::Stmt;

namespace {

// Accepts only plain decimal digits, with no sign or spaces, and a value from 1 to UINT32_MAX;
// leading zeros pass, so "007" gives 7. Zero is refused here, so callers that allow it, such as
// grant, test for the text "0" themselves.
bool parseIndex(std::string_view text, uint32_t& out)
{
    // Ten digits at most keep the uint64_t sum from overflowing, since any ten-digit number fits
    // in 64 bits. Which values fit in 32 bits is decided only after the loop, by the range check.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Example: "4294967296" has ten characters and passes the loop, but it is greater than
    // UINT32_MAX and is refused here.
    if (v == 0 || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Context a statement is read in. obj is the current object. Inside a function body, fn is that
// function, fnNew says whether this load created it, and argPos counts the arg statements seen so
// far, so they can be matched against an existing function's arguments by position.
struct Scope {
    object_t* obj = nullptr;
    function_t* fn = nullptr;
    bool fnNew = false;
    size_t argPos = 0;
    // Made by this load (or inside what it made): undone as a whole, so
    // what is changed in it needs no record of its own.
    bool fresh = false;
};

// State of one load from parse to commit or rollback. run drives findPlugin, then walk, then
// finish, and calls rollback if any of them fails. listed and complete feed the instance pruning
// in finish, and deferred holds steps that can only run after the commit.
struct Loader {
    datamodel_t* dm = nullptr;
    std::string path;
    odl::Document doc;
    odl::Error err;
    odl::UndoLog undo;
    bool committed = false;
    void* plugin = nullptr;
    bool pluginNew = false;
    bool pluginRegistered = false;
    std::string pluginPath;
    const Stmt* pluginStmt = nullptr;
    // Every instance the load names, whether created or found, paired with its template; finish
    // keeps these when the template is marked complete.
    std::vector<std::pair<object_t*, object_t*>> listed; // template, instance
    // Templates marked by a complete statement, each with that statement for error positions; one
    // template may appear several times.
    std::vector<std::pair<object_t*, const Stmt*>> complete;
    // Group grants whose GID is read from a parameter path; finish runs them in order after the
    // commit.
    std::vector<std::pair<const Stmt*, std::function<bool()>>> deferred;
    bool pluginError = false;
    // Set just before object_commit. From then on rollback builds liveSet and checks each undo
    // target against it.
    bool commitStarted = false;
    bool checkLive = false;
    std::unordered_set<const void*> liveSet;
    // dm->made at the start of the load, so built counts only what this load creates.
    uint64_t madeBefore = 0;
    odl::LoadLimits limits;

    // Before the commit starts, every pointer counts as live. After it, only those that
    // collectLive found in the current tree count.
    bool live(const void* p) const { return !checkLive || liveSet.count(p); }
    void collectLive(object_t* obj);

    // Places the error at token tok's column: the last token's column if tok is past the end, and
    // column 1 if the statement has no tokens. It always returns false, so callers write return
    // fail(...).
    bool fail(const Stmt& s, size_t tok, std::string msg)
    {
        const std::span<const odl::Token> t = s.toks();
        int col = t.empty() ? 1 : static_cast<int>((tok < t.size() ? t[tok] : t.back()).col);
        err = odl::Error{doc.fileOf(s), static_cast<int>(s.line), col, std::move(msg)};
        return false;
    }

    // After each thing the load creates: past its limit, the load stops
    // here, before it builds more.
    bool built(const Stmt& s, size_t tok)
    {
        // Runs after the new thing is already created and recorded, so a failure here still leaves
        // rollback able to remove it.
        if (odl::within(odl::Limit::entries, dm->made - madeBefore, limits))
            return true;
        return fail(s, tok, "the load builds more than its limit of " + odl::limitText(odl::Limit::entries, limits));
    }

    bool run();
    bool findPlugin(odl::Body body);
    bool walk(odl::Body body, Scope sc);
    bool stmt(const Stmt& s, Scope& sc);
    bool openObject(const Stmt& s, Scope& sc, bool tmpl);
    bool openInstance(const Stmt& s, Scope& sc);
    bool param(const Stmt& s, Scope& sc);
    bool set(const Stmt& s, Scope& sc);
    bool function(const Stmt& s, Scope& sc);
    bool arg(const Stmt& s, Scope& sc);
    bool on(const Stmt& s, Scope& sc);
    bool grant(const Stmt& s, Scope& sc, bool revoke);
    bool setValue(const Stmt& s, size_t tok, parameter_t* p, bool fresh);
    bool symbol(const Stmt& s, size_t tok, void*& out);
    bool finish();
    void rollback();
};

// Resolves the token's text as an exported name against the load's plug-in, or, when the load
// names none, by the lookup the error text describes. Both a missing token and an unknown name
// fail, with a message that names the plug-in path when there is one.
bool Loader::symbol(const Stmt& s, size_t tok, void*& out)
{
    if (tok >= s.toks().size())
        return fail(s, tok, "expected an exported name");
    out = odl::findSymbol(dm, plugin, s.text(tok));
    if (!out) {
        return fail(s, tok,
                    plugin ? "plug-in " + pluginPath + " exports no " + s.text(tok)
                           : "no loaded plug-in exports " + s.text(tok));
    }
    return true;
}

// The text becomes a char variant and is converted to the parameter's type. in is always released.
// conv is released only on failure, because on success it moves into the parameter or into the
// undo log.
bool Loader::setValue(const Stmt& s, size_t tok, parameter_t* p, bool fresh)
{
    if (tok >= s.toks().size())
        return fail(s, tok, "expected a value");
    variant_t in{};
    variant_t conv{};
    bool ok = variant_setChar(&in, s.cword(tok)) && dm::convertValue(&conv, &in, p->type);
    variant_cleanup(&in);
    if (!ok) {
        variant_cleanup(&conv);
        return fail(s, tok, "not a " + std::string(odl::parameterTypeWord(p->type)) + " value for " + p->name);
    }
    // Loaded values are taken as they are: set directly, no validator.
    if (fresh) {
        // A fresh parameter's old value is released with no record, since undoing what holds it
        // removes it as a whole.
        variant_cleanup(&p->value);
        p->value = conv;
        return true;
    }
    // Outside fresh scope, the log records the old value and takes conv. If recording throws, conv
    // is released here and the exception goes on to run's catch, which rolls back.
    try {
        undo.setValue(p, conv);
    } catch (...) {
        variant_cleanup(&conv);
        throw;
    }
    return true;
}

// Reuses an existing child of the same kind, template or plain object, or creates one, then walks
// the body in a scope for it. A load can add read_only to an existing object but never takes it
// away: leaving out read_only keeps the object's attributes as they are.
bool Loader::openObject(const Stmt& s, Scope& sc, bool tmpl)
{
    if (sc.fn)
        return fail(s, 0, "objects are not declared inside a function");
    // Two tokens are "KEYWORD NAME" and three add read_only. The error points at token 0 when the
    // statement is too short and at token 2 otherwise.
    if (s.toks().size() < 2 || s.toks().size() > 3 || (s.toks().size() == 3 && !s.is(2, "read_only")))
        return fail(s, s.toks().size() < 2 ? 0 : 2, "expected: " + s.text(0) + " NAME [read_only]");
    const std::string_view name = s.word(1);
    const bool ro = s.toks().size() == 3;
    object_t* obj = dm::findChild(sc.obj, name);
    bool fresh = sc.fresh;
    if (obj) {
        // Example: "template foo" where foo exists as a plain object fails, and so does "object
        // foo" where foo is a template.
        if ((obj->tmpl != nullptr) != tmpl)
            return fail(s, 1, s.text(1) + (tmpl ? " exists and is no template" : " exists as a template"));
        if (ro && !(obj->attrs & object_attr_read_only)) {
            if (!fresh)
                undo.attributes(obj);
            obj->attrs |= object_attr_read_only;
        }
    } else {
        // def is set below an instance, whose children come from its template, so no new child may
        // be added there.
        if (sc.obj->def)
            return fail(s, 1, "no object " + s.text(1) + " here: below an instance only the template's objects exist");
        uint32_t attrs = (tmpl ? uint32_t(object_attr_template) : 0u) | (ro ? uint32_t(object_attr_read_only) : 0u);
        undo.prepare();
        obj = object_addObject(sc.obj, s.cword(1), attrs);
        if (!obj)
            return fail(s, 1, "cannot add " + s.text(1) + ": " + error_string(dmbus_error));
        // Only the outermost object this load creates is recorded. Everything declared inside it
        // is fresh and goes with it on undo.
        if (!fresh)
            undo.createdObject(obj);
        fresh = true;
        if (!built(s, 1))
            return false;
    }
    Scope inner{obj};
    inner.fresh = fresh;
    return walk(s.body(), inner);
}

// Three forms: "instance KEY", "instance KEY index N" and "instance index N". The instance is
// looked up and created if absent, then its body is walked with the instance as scope.
bool Loader::openInstance(const Stmt& s, Scope& sc)
{
    object_t* tmpl = sc.obj;
    if (sc.fn || !tmpl->tmpl)
        return fail(s, 0, "instances belong inside a template");
    const char* usage = "expected: instance KEY [index N] or instance index N";
    bool hasKey = true;
    uint32_t index = 0;
    size_t indexTok = 0;
    if (s.toks().size() == 3 && s.is(1, "index")) {
        hasKey = false;
        indexTok = 2;
    } else if (s.toks().size() == 4 && s.is(2, "index")) {
        indexTok = 3;
    } else if (s.toks().size() != 2) {
        return fail(s, 0, usage);
    }
    // A key given as a quoted empty token is refused, since lookup and creation both use the key.
    if (hasKey && s.word(1).empty())
        return fail(s, 1, "an instance key cannot be empty");
    if (indexTok && !parseIndex(s.word(indexTok), index))
        return fail(s, indexTok, "an index is a number from 1 to 4294967295");
    template_data* t = tmpl->tmpl.get();
    object_t* inst = nullptr;
    // When both a key and an index are given, the lookup uses the key only; the index matters only
    // if a new instance is created.
    inst = hasKey ? t->byKey.find(s.word(1)) : t->byIndex.find(index);
    bool fresh = sc.fresh;
    if (!inst) {
        // Example: "instance b index 3" when instance a holds index 3. The key lookup for b fails,
        // index 3 is found, and the error names a. index stays 0 when no index is given, which
        // skips this check.
        if (object_t* holder = index ? t->byIndex.find(index) : nullptr)
            return fail(s, indexTok, "index " + s.text(indexTok) + " belongs to instance " + holder->key);
        // Read before creation so that undoing the new instance can restore the template's index
        // counter.
        const uint64_t nextIndex = t->nextIndex;
        // Growing listed while it is full means the emplace_back below never reallocates, so it
        // cannot throw after the instance already exists.
        if (listed.size() == listed.capacity())
            listed.reserve(listed.size() * 2 + 64);
        undo.prepare();
        inst = object_createInstance(tmpl, index, hasKey ? s.cword(1) : nullptr);
        if (!inst)
            return fail(s, 1, std::string("cannot create the instance: ") + error_string(dmbus_error));
        if (!fresh)
            undo.createdInstance(tmpl, inst, nextIndex);
        fresh = true;
        if (!built(s, 1))
            return false;
    }
    // Found instances are listed too, so a complete template keeps them as well as the new ones.
    listed.emplace_back(tmpl, inst);
    Scope inner{inst};
    inner.fresh = fresh;
    return walk(s.body(), inner);
}

// Each option word (=, read, write, validate) takes the next token through ++i, and the check
// after the branch catches a line that ends right after one. Example: "param string x =" leaves i
// at 4 with four tokens, so the line ends too early. When an option is repeated, the later one
// wins.
bool Loader::param(const Stmt& s, Scope& sc)
{
    object_t* obj = sc.obj;
    if (sc.fn || obj->def || obj == dm->root)
        return fail(s, 0, "parameters are declared in objects and templates");
    if (s.toks().size() < 3)
        return fail(s, 0, "expected: param TYPE NAME [attributes] [= VALUE] [read|write|validate NAME]");
    parameter_type_t type;
    if (!odl::parameterType(s.text(1), type))
        return fail(s, 1, "unknown parameter type " + s.text(1));
    const std::string_view name = s.word(2);
    uint32_t attrs = 0;
    size_t valueTok = 0;
    size_t readTok = 0, writeTok = 0, validateTok = 0;
    for (size_t i = 3; i < s.toks().size(); ++i) {
        // Only a bare word can be an attribute or an option word. A quoted value after = is
        // skipped by ++i and never reaches this test.
        if (s.toks()[i].quoted)
            return fail(s, i, "unexpected " + s.text(i));
        if (uint32_t a = odl::parameterAttribute(s.text(i))) {
            attrs |= a;
        } else if (s.word(i) == "=") {
            valueTok = ++i;
        } else if (s.word(i) == "read") {
            readTok = ++i;
        } else if (s.word(i) == "write") {
            writeTok = ++i;
        } else if (s.word(i) == "validate") {
            validateTok = ++i;
        } else {
            return fail(s, i, "unexpected " + s.text(i));
        }
        if (i >= s.toks().size())
            return fail(s, i, "the line ends too early");
    }
    // An existing parameter must match both type and attributes exactly. The value and handlers
    // given on the line are then applied to it.
    parameter_t* p = dm::findParameter(obj, name);
    bool fresh = sc.fresh;
    if (p) {
        if (p->type != type || p->attrs != attrs)
            return fail(s, 2, "parameter " + s.text(2) + " exists with another type or attributes");
    } else {
        undo.prepare();
        p = object_addParameter(obj, s.cword(2), type, attrs);
        if (!p)
            return fail(s, 2, "cannot add parameter " + s.text(2) + ": " + error_string(dmbus_error));
        if (!fresh)
            undo.createdParameter(obj, p);
        fresh = true;
        if (!built(s, 2))
            return false;
    }
    if (valueTok && !setValue(s, valueTok, p, fresh))
        return false;
    void* sym = nullptr;
    if (readTok) {
        if (!symbol(s, readTok, sym))
            return false;
        // The previous read handler is recorded only outside fresh scope; the write handler below
        // is handled the same way.
        if (!fresh)
            undo.readHandler(p);
        p->extra().read = reinterpret_cast<parameter_readHandler>(sym);
    }
    if (writeTok) {
        if (!symbol(s, writeTok, sym))
            return false;
        if (!fresh)
            undo.writeHandler(p);
        p->extra().write = reinterpret_cast<parameter_writeHandler>(sym);
    }
    if (validateTok) {
        if (!symbol(s, validateTok, sym))
            return false;
        // unique_ptr frees the new validator if anything throws before it is handed to the
        // parameter, such as recording the old one.
        std::unique_ptr<param_validator_t> v(
            param_validator_create_custom(reinterpret_cast<parameter_validateHandler>(sym), nullptr));
        if (!v)
            return fail(s, validateTok, "out of memory");
        v->owner = p;
        // The log keeps the replaced one until the load stands or fails.
        param_extra& x = p->extra();
        if (fresh)
            delete x.validator;
        else
            undo.validator(p);
        x.validator = v.release();
    }
    return true;
}

// Only assigns to a parameter that already exists on the current object, fresh or not by the
// scope.
bool Loader::set(const Stmt& s, Scope& sc)
{
    if (sc.fn)
        return fail(s, 0, "set belongs in an object, template or instance");
    if (s.toks().size() != 4 || !s.is(2, "="))
        return fail(s, 0, "expected: set NAME = VALUE");
    parameter_t* p = dm::findParameter(sc.obj, s.word(1));
    if (!p)
        return fail(s, 1, "no parameter " + s.text(1));
    return setValue(s, 3, p, sc.fresh);
}

// Forms: "function TYPE NAME" and "function TYPE NAME call SYMBOL". An existing function must have
// the same result type, and its arguments are then checked in order by the body's arg statements.
bool Loader::function(const Stmt& s, Scope& sc)
{
    object_t* obj = sc.obj;
    if (sc.fn || obj->def || obj == dm->root)
        return fail(s, 0, "functions are declared in objects and templates");
    if ((s.toks().size() != 3 && s.toks().size() != 5) || (s.toks().size() == 5 && !s.is(3, "call")))
        return fail(s, 0, "expected: function TYPE NAME [call NAME]");
    function_type_t type;
    if (!odl::functionType(s.text(1), type))
        return fail(s, 1, "unknown result type " + s.text(1));
    const std::string name = s.text(2);
    function_t* fn = dm::findFunction(obj, name);
    bool isNew = false;
    if (fn) {
        if (fn->type != type)
            return fail(s, 1, "function " + name + " exists with another result type");
    } else {
        // Names are checked only for new functions; an existing one is found by its name.
        if (!dm::validName(name.c_str()))
            return fail(s, 2, "invalid function name " + name);
        undo.prepare();
        fn = object_addFunction(obj, name.c_str(), type, nullptr);
        if (!fn)
            return fail(s, 2, "cannot add function " + name + ": " + error_string(dmbus_error));
        isNew = true;
        if (!sc.fresh)
            undo.createdFunction(obj, fn);
        if (!built(s, 2))
            return false;
    }
    if (s.toks().size() == 5) {
        void* sym = nullptr;
        if (!symbol(s, 4, sym))
            return false;
        // The previous handler is recorded only for a function that existed before this load and
        // is outside fresh scope. A newly created one is undone as a whole.
        if (!sc.fresh && !isNew)
            undo.call(fn);
        fn->handler = reinterpret_cast<function_handler>(sym);
    }
    Scope inner{obj, fn, isNew, 0, sc.fresh || isNew};
    // The body goes to stmt directly, not through walk: walk copies its scope, and argPos must
    // survive the loop for the count check below.
    for (const Stmt& b : s.body()) {
        if (!stmt(b, inner))
            return false;
    }
    // argPos 0 means the body lists no arguments, which is accepted as they are. Example: existing
    // f(a, b) with a body listing only a gives argPos 1, not 2, so it fails.
    if (!isNew && inner.argPos && inner.argPos != fn->args.size())
        return fail(s, 2, "function " + name + " exists with other arguments");
    return true;
}

// Either adds arguments to a function this load created, or checks them by position against an
// existing one. Giving neither in nor out means in; giving both sets both.
bool Loader::arg(const Stmt& s, Scope& sc)
{
    if (!sc.fn)
        return fail(s, 0, "arguments belong inside a function");
    if (s.toks().size() < 3)
        return fail(s, 0, "expected: arg TYPE NAME [in] [out]");
    argument_type_t type;
    if (!odl::argumentType(s.text(1), type))
        return fail(s, 1, "unknown argument type " + s.text(1));
    uint32_t attrs = 0;
    for (size_t i = 3; i < s.toks().size(); ++i) {
        if (s.is(i, "in"))
            attrs |= argument_attr_in;
        else if (s.is(i, "out"))
            attrs |= argument_attr_out;
        else
            return fail(s, i, "expected in or out");
    }
    if (!attrs)
        attrs = argument_attr_in;
    const std::string name = s.text(2);
    // Arguments of a new function get no undo record of their own, since undoing the function
    // removes them with it.
    if (sc.fnNew) {
        if (!dm::validName(name.c_str()))
            return fail(s, 2, "invalid argument name " + name);
        for (const auto& a : sc.fn->args) {
            if (a->name == name)
                return fail(s, 2, "argument " + name + " is declared twice");
        }
        if (!function_addArgument(sc.fn, name.c_str(), type, attrs))
            return fail(s, 2, std::string("cannot add argument: ") + error_string(dmbus_error));
        if (!built(s, 2))
            return false;
    } else {
        if (sc.argPos >= sc.fn->args.size())
            return fail(s, 0, "function " + sc.fn->name + " exists with fewer arguments");
        const function_argument_t& a = *sc.fn->args[sc.argPos];
        if (a.name != name || a.type != type || a.attrs != attrs)
            return fail(s, 2, "function " + sc.fn->name + " exists with another argument here");
    }
    sc.argPos++;
    return true;
}

// Binds the template's added or deleted instance handler to an exported name, recording the old
// one outside fresh scope.
bool Loader::on(const Stmt& s, Scope& sc)
{
    if (sc.fn || !sc.obj->tmpl)
        return fail(s, 0, "instance handlers belong to templates");
    if (s.toks().size() != 3 || !(s.is(1, "added") || s.is(1, "deleted")))
        return fail(s, 0, "expected: on added NAME or on deleted NAME");
    void* sym = nullptr;
    if (!symbol(s, 2, sym))
        return false;
    const bool added = s.is(1, "added");
    if (!sc.fresh)
        undo.instanceHandler(sc.obj, added);
    template_data* t = sc.obj->tmpl.get();
    (added ? t->added : t->deleted) = reinterpret_cast<object_instanceHandler>(sym);
    return true;
}

// WHO is everybody, group ID, group "PARAM.PATH" or a user id. Rights map read to acl_read, value
// or execute to acl_read_value, and write to acl_write. none adds no flag but still counts as a
// right, so "grant 1000 none" sets user 1000 to no rights.
bool Loader::grant(const Stmt& s, Scope& sc, bool revoke)
{
    // Parse: grant WHO RIGHT... [on param|function NAME]; revoke all [on ...].
    size_t i = 1;
    uint32_t id = 0, flags = 0;
    std::string groupPath;
    size_t whoTok = 1;
    if (revoke) {
        if (!s.is(1, "all"))
            return fail(s, 1, "expected: revoke all [on param NAME | on function NAME]");
        i = 2;
    } else {
        if (s.toks().size() < 3)
            return fail(s, 0, "expected: grant WHO RIGHT... [on param NAME | on function NAME]");
        if (s.is(1, "everybody")) {
            id = ACL_EVERYBODY;
            i = 2;
        } else if (s.is(1, "group")) {
            flags |= acl_group_id;
            whoTok = 2;
            if (s.toks().size() < 4)
                return fail(s, 2, "expected a group id or a quoted parameter path");
            if (s.toks()[2].quoted)
                groupPath = s.text(2);
            else if (!parseIndex(s.word(2), id) && s.word(2) != "0")
                return fail(s, 2, "a group id is a number from 0 to 4294967295");
            i = 3;
        } else {
            // parseIndex refuses zero, so user id 0 is let through by its text.
            if (!parseIndex(s.word(1), id) && s.word(1) != "0")
                return fail(s, 1, "expected everybody, group ID or a user id");
            i = 2;
        }
        bool any = false;
        // The loop stops at on; any records that at least one right word was given.
        for (; i < s.toks().size() && !s.is(i, "on"); ++i, any = true) {
            if (s.is(i, "read"))
                flags |= acl_read;
            else if (s.is(i, "value") || s.is(i, "execute"))
                flags |= acl_read_value;
            else if (s.is(i, "write"))
                flags |= acl_write;
            else if (!s.is(i, "none"))
                return fail(s, i, "unknown right " + s.text(i));
        }
        if (!any)
            return fail(s, i, "expected rights: read, value, execute, write or none");
    }
    acl_list* list = nullptr;
    // The owner is the undo log's key for the list: the scope's function or object, or the
    // parameter or function named after on.
    const void* owner = sc.fn ? static_cast<const void*>(sc.fn) : sc.obj;
    if (i < s.toks().size()) {
        // A target is allowed only outside a function and takes exactly three tokens: on, param or
        // function, NAME.
        if (sc.fn || s.toks().size() != i + 3)
            return fail(s, i, "expected: on param NAME or on function NAME");
        const std::string name = s.text(i + 2);
        if (s.is(i + 1, "param")) {
            parameter_t* p = dm::findParameter(sc.obj, name);
            if (!p)
                return fail(s, i + 2, "no parameter " + name);
            list = &p->extra().acl;
            owner = p;
        } else if (s.is(i + 1, "function")) {
            function_t* f = dm::findFunction(sc.obj, name);
            if (!f)
                return fail(s, i + 2, "no function " + name);
            list = &f->acl;
            owner = f;
        } else {
            return fail(s, i + 1, "expected param or function");
        }
    } else {
        // With no target, the list is the function's when inside one, otherwise the object's.
        list = sc.fn ? &sc.fn->acl : &sc.obj->extra().acl;
    }
    const bool fresh = sc.fresh;
    if (groupPath.empty()) {
        if (!fresh)
            undo.acl(owner, list);
        // revoke all empties the whole list, whoever is in it.
        if (revoke)
            list->clear();
        else
            dm::aclSet(*list, id, flags);
        return true;
    }
    // A group named by a parameter (its GID) may get its value only when
    // the load's new instances are committed: resolved after the commit.
    deferred.emplace_back(&s, [this, &s, whoTok, groupPath, list, owner, flags, fresh]() {
        // The path splits at its last dot into an object path and a parameter name. A path with no
        // dot names no object and fails.
        size_t dot = groupPath.rfind('.');
        object_t* obj = dot == std::string::npos
                            ? nullptr
                            : object_getObject(dm->root, groupPath.substr(0, dot).c_str(), path_attr_key_notation, 0);
        const variant_t* v = obj ? object_parameterValue(obj, groupPath.substr(dot + 1).c_str()) : nullptr;
        uint32_t gid = 0;
        if (!v || !variant_toUInt32(&gid, v))
            return fail(s, whoTok, "group reference " + groupPath + " names no number");
        // Recorded when it runs, after the commit, so a rollback caused by a later step still
        // restores the list.
        if (!fresh)
            undo.acl(owner, list);
        dm::aclSet(*list, gid, flags);
        return true;
    });
    return true;
}

// Dispatches one statement by its keyword. An include's body runs inline in the same scope, passed
// by reference, so an include inside a function body adds to the same argPos count.
bool Loader::stmt(const Stmt& s, Scope& sc)
{
    if (s.toks()[0].quoted)
        return fail(s, 0, "expected a keyword");
    const std::string kw = s.text(0);
    if (kw == "include") {
        for (const Stmt& b : s.body()) {
            if (!stmt(b, sc))
                return false;
        }
        return true;
    }
    if (kw == "plugin") {
        // findPlugin has already accepted one top-level plugin line; any other, for example one
        // inside an object body, fails here.
        if (&s != pluginStmt)
            return fail(s, 0, "plugin belongs at the top level, once per load");
        return true;
    }
    // Inside a function only arg, grant and revoke are allowed, besides include, which is handled
    // above.
    if (sc.fn && kw != "arg" && kw != "grant" && kw != "revoke")
        return fail(s, 0, kw + " does not belong inside a function");
    if (kw == "object")
        return openObject(s, sc, false);
    if (kw == "template")
        return openObject(s, sc, true);
    if (kw == "instance")
        return openInstance(s, sc);
    if (kw == "param")
        return param(s, sc);
    if (kw == "set")
        return set(s, sc);
    if (kw == "function")
        return function(s, sc);
    if (kw == "arg")
        return arg(s, sc);
    if (kw == "on")
        return on(s, sc);
    if (kw == "grant" || kw == "revoke")
        return grant(s, sc, kw == "revoke");
    if (kw == "complete") {
        if (s.toks().size() != 1 || !sc.obj->tmpl)
            return fail(s, 0, "complete stands alone inside a template");
        complete.emplace_back(sc.obj, &s);
        return true;
    }
    return fail(s, 0, "unknown keyword " + kw);
}

// Scope is taken by value, so changes a body makes to it stay within that body.
bool Loader::walk(odl::Body body, Scope sc)
{
    for (const Stmt& s : body) {
        if (!stmt(s, sc))
            return false;
    }
    return true;
}

// The plug-in line may stand anywhere at the top level (of the file or of an
// include there); names bound anywhere in the load resolve against it.
bool Loader::findPlugin(odl::Body body)
{
    // Runs before walk, so names bound anywhere resolve against the plug-in whatever the plugin
    // line's position. A second plugin line fails here, including one found in an include.
    for (const Stmt& s : body) {
        if (s.is(0, "include") && !findPlugin(s.body()))
            return false;
        if (!s.is(0, "plugin"))
            continue;
        if (pluginStmt)
            return fail(s, 0, "a load names one plug-in only");
        if (s.toks().size() != 2 || !s.toks()[1].quoted)
            return fail(s, 0, "expected: plugin \"FILE\"");
        pluginStmt = &s;
        pluginPath = s.text(1);
        std::string why;
        // pluginNew tells whether this load opened the plug-in. finish starts only such a plug-in,
        // and rollback drops only such a one.
        plugin = odl::openPlugin(dm, pluginPath, odl::dirOf(doc.fileOf(s)), pluginNew, why);
        if (!plugin) {
            pluginError = true;
            return fail(s, 1, why);
        }
    }
    return true;
}

// For each template marked complete, deletes every instance the load did not name that is not
// already pending deletion. It then commits the whole model, runs the deferred steps, and last
// starts a newly opened plug-in.
bool Loader::finish()
{
    // Each template once, however often the load marks it complete.
    std::unordered_map<object_t*, std::unordered_set<object_t*>> keep;
    std::vector<std::pair<object_t*, const Stmt*>> marked;
    for (auto& [tmpl, s] : complete) {
        // try_emplace also seeds keep with an empty set, so a marked template that the load lists
        // no instance for loses all of them.
        if (keep.try_emplace(tmpl).second)
            marked.emplace_back(tmpl, s);
    }
    // Listed instances of templates that are not marked are ignored.
    for (auto& [tmpl, inst] : listed) {
        auto k = keep.find(tmpl);
        if (k != keep.end())
            k->second.insert(inst);
    }
    for (auto& [tmpl, s] : marked) {
        const std::unordered_set<object_t*>& kept = keep[tmpl];
        std::vector<object_t*> gone;
        // Collected first and deleted after, so deleting cannot disturb the walk through the
        // instance list.
        for (object_t* inst = object_firstInstance(tmpl); inst; inst = object_nextInstance(inst)) {
            if (!kept.count(inst) && !inst->deletePending)
                gone.push_back(inst);
        }
        for (object_t* inst : gone) {
            // Recorded before the delete, so a failed delete is still undone.
            undo.deletion(tmpl, inst);
            if (!object_delete(inst))
                return fail(*s, 0, std::string("cannot delete instance ") + inst->key + ": " + error_string(dmbus_error));
        }
    }
    const Stmt* first = doc.stmts.empty() ? nullptr : &doc.stmts.front();
    commitStarted = true;
    if (!object_commit(dm->root)) {
        std::string why = std::string("the model refused the changes: ") + error_string(dmbus_error);
        if (first)
            return fail(*first, 0, why);
        err = odl::Error{path, 1, 1, why};
        return false;
    }
    committed = true;
    // A failure here comes after the commit; run then rolls back with liveness checks, since
    // commitStarted is set.
    for (auto& [s, resolve] : deferred) {
        if (!resolve())
            return false;
    }
    if (plugin && pluginNew) {
        std::string why;
        // Set before the call: from here on rollback leaves the plug-in in place, whether or not
        // starting it succeeds.
        pluginRegistered = true;
        if (!odl::startPlugin(dm, plugin, pluginPath, why)) {
            pluginError = true;
            return fail(*pluginStmt, 1, why);
        }
    }
    return true;
}

// Handlers that ran in the commit, and a plug-in's initialize, may have
// deleted instances the undo log points into: from then on each step first
// checks that its target still exists. Steps run newest first, so a step
// never meets what an earlier-run step freed.
void Loader::collectLive(object_t* obj)
{
    // Records every object, parameter and function reachable from obj, recursing through both
    // child objects and instances.
    liveSet.insert(obj);
    llist_for_each(it, &obj->params) liveSet.insert(dm::paramOf(it));
    llist_for_each(it, &obj->functions) liveSet.insert(dm::functionOf(it));
    llist_for_each(it, &obj->children) collectLive(dm::objectOf(it));
    llist_for_each(it, &obj->instances()) collectLive(dm::objectOf(it));
}

void Loader::rollback()
{
    // Before the commit no handler has run, so every undo step runs without the liveness check.
    if (commitStarted) {
        collectLive(dm->root);
        checkLive = true;
    }
    undo.rollback([this](const void* p) { return live(p); });
    if (plugin && pluginNew && !pluginRegistered)
        odl::dropPlugin(plugin);
}

// Reads the limits first and hands them to the parser, and snapshots dm->made for built. A parse
// failure returns without rollback, since the model is not touched yet. Any exception is reported
// as out of memory and followed by a rollback, whose own exceptions are swallowed.
bool Loader::run()
{
    try {
        std::string why;
        if (!odl::loadLimits(dm, limits, why)) {
            // Line and column 0 mark an error that belongs to no statement.
            err = odl::Error{path, 0, 0, path + ": " + why};
            return false;
        }
        doc.limits = limits;
        madeBefore = dm->made;
        if (!odl::parseFile(path, doc, err))
            return false;
        bool ok = findPlugin(doc.top()) && walk(doc.top(), Scope{dm->root}) && finish();
        if (!ok) {
            rollback();
            return false;
        }
        return true;
    } catch (...) {
        err = odl::Error{path, 0, 0, "out of memory"};
    }
    try {
        rollback();
    } catch (...) {
    }
    return false;
}

} // namespace

// Refuses a null model and a null or empty path. On success it clears the model's last error and
// calls afterLoad only when depth says this is the outermost load. On failure it traces the error
// text, stores it as the last error, and sets dmbus_error to the plug-in or definition code.
extern "C" bool datamodel_loadDefinition(datamodel_t* dm, const char* path)
{
    if (!dm || !path || !*path) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    Loader* loader = nullptr;
    try {
        loader = new Loader;
        loader->dm = dm;
        loader->path = path;
    } catch (...) {
        dmbus_error = dmbus_error_no_memory;
        return false;
    }
    // own frees the loader on every return from here on.
    std::unique_ptr<Loader> own(loader);
    odl::LoadDepth depth(dm);
    if (loader->run()) {
        odl::setLastError(dm, nullptr);
        if (depth.outermost() && dm->afterLoad)
            dm->afterLoad(dm->afterLoadData);
        return true;
    }
    std::string text;
    // If building the text throws, an empty text is traced and stored.
    try {
        text = loader->err.text();
    } catch (...) {
    }
    TRACE_ERROR("%s", text.c_str());
    odl::setLastError(dm, &text);
    dmbus_error = loader->pluginError ? dmbus_error_plugin : dmbus_error_definition;
    return false;
}
