// datamodel_save: a subtree written as a definition file, atomically.
#include "model.h"
#include "odl_ast.h"
#include "odl_plugin.h"
#include "odl_types.h"

#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/odl.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string valueText(const parameter_t* p)
{
    char* text = variant_char(&p->value);
    if (!text)
        return {};
    std::string out = text;
    std::free(text);
    switch (p->type) {
    case parameter_type_int8:
    case parameter_type_int16:
    case parameter_type_int32:
    case parameter_type_int64:
    case parameter_type_uint8:
    case parameter_type_uint16:
    case parameter_type_uint32:
    case parameter_type_uint64:
    case parameter_type_bool:
        return out;
    default:
        return odl::quote(out);
    }
}

// A read handler of its own or of its definition fills the value.
bool computed(const parameter_t* p)
{
    for (; p; p = p->def) {
        if (p->readHandler())
            return true;
    }
    return false;
}

// Values a restart must get back; read-only, volatile and computed ones are
// the plug-in's own.
bool restorable(const parameter_t* p)
{
    return (p->attrs & parameter_attr_persistent) && !(p->attrs & (parameter_attr_read_only | parameter_attr_volatile)) &&
           !computed(p);
}

std::string aclLine(const acl_entry_t& e)
{
    std::string who;
    if (e.flags & acl_group_id)
        who = "group " + std::to_string(e.id);
    else if (e.id == ACL_EVERYBODY)
        who = "everybody";
    else
        who = std::to_string(e.id);
    std::string rights;
    if (e.flags & acl_read)
        rights += " read";
    if (e.flags & acl_read_value)
        rights += " value";
    if (e.flags & acl_write)
        rights += " write";
    return "grant " + who + (rights.empty() ? " none" : rights);
}

// What an instance copied of its template: a load that makes the instance
// builds all of it. Instances of templates inside it are made by their own
// lines.
uint64_t copies(const object_t* obj)
{
    uint64_t n = 0;
    llist_for_each(it, &obj->params) n++;
    llist_for_each(it, &obj->functions) n++;
    llist_for_each(it, &obj->children) n += 1 + copies(dm::objectOf(it));
    return n;
}

struct Saver {
    bool config;
    const odl::LoadLimits& limits;
    std::string out;
    // What a load of the file measures against its limits, as if nothing
    // the file names existed yet. Past the bytes, writing stops.
    size_t longest = 0;
    int deepest = 0;
    uint64_t entries = 0;
    bool full = false;

    void line(int indent, const std::string& text)
    {
        if (full)
            return;
        out.append(static_cast<size_t>(indent) * 2, ' ');
        out += text;
        out += '\n';
        longest = std::max(longest, static_cast<size_t>(indent) * 2 + text.size());
        full = !odl::within(odl::Limit::bytes, out.size(), limits);
    }

    // A block's first line.
    void open(int indent, const std::string& text)
    {
        deepest = std::max(deepest, indent + 1);
        line(indent, text);
    }

    // An object's first line. A load builds the object when it is missing,
    // an instance with what it copies of its template; what an instance
    // copied comes with it.
    void openObject(int indent, const object_t* obj, bool declare)
    {
        open(indent, header(obj, declare));
        if (obj->attrs & object_attr_instance)
            entries += 1 + copies(obj);
        else if (!obj->def)
            entries++;
    }

    // Why the host's own load would refuse the file; empty when it would not.
    std::string unloadable() const
    {
        using odl::Limit;
        const std::string limit = ", more than a load's limit of ";
        if (full)
            return "the file would hold more than a load's limit of " + odl::limitText(Limit::bytes, limits);
        if (!odl::within(Limit::line, longest, limits))
            return "the file would hold a line of " + std::to_string(longest) + " bytes" + limit +
                   odl::limitText(Limit::line, limits);
        if (!odl::within(Limit::nesting, static_cast<uint64_t>(deepest), limits))
            return "the file would nest blocks " + std::to_string(deepest) + " deep" + limit +
                   odl::limitText(Limit::nesting, limits);
        if (!odl::within(Limit::entries, entries, limits))
            return "the file would build " + std::to_string(entries) + " entries" + limit +
                   odl::limitText(Limit::entries, limits);
        return {};
    }

    static std::string header(const object_t* obj, bool declare)
    {
        if (obj->attrs & object_attr_instance)
            return "instance " + odl::quote(obj->key) + " index " + std::to_string(obj->index);
        std::string h = (obj->tmpl ? "template " : "object ") + odl::nameToken(obj->name);
        if (declare && (obj->attrs & object_attr_read_only))
            h += " read_only";
        return h;
    }

    void acls(int indent, const acl_list& list, const std::string& suffix)
    {
        for (const acl_entry_t& e : list)
            line(indent, aclLine(e) + suffix);
    }

    void declarations(const object_t* obj, int in)
    {
        llist_for_each(it, &obj->params)
        {
            const parameter_t* p = dm::paramOf(it);
            std::string l = std::string("param ") + odl::parameterTypeWord(p->type) + " " + odl::nameToken(p->name) +
                            odl::parameterAttributeWords(p->attrs);
            // A volatile parameter's value is not restored, but its default is
            // part of the declaration; a computed one has none of its own.
            std::string v = computed(p) ? std::string() : valueText(p);
            if (!v.empty())
                l += " = " + v;
            line(in, l);
            entries++;
            acls(in, p->acl(), " on param " + odl::nameToken(p->name));
        }
        llist_for_each(it, &obj->functions)
        {
            const function_t* f = dm::functionOf(it);
            open(in, std::string("function ") + odl::functionTypeWord(f->type) + " " + odl::nameToken(f->name));
            entries += 1 + f->args.size();
            for (const auto& a : f->args) {
                std::string attrs;
                if (a->attrs & argument_attr_in)
                    attrs += " in";
                if (a->attrs & argument_attr_out)
                    attrs += " out";
                line(in + 1, std::string("arg ") + odl::argumentTypeWord(a->type) + " " + odl::nameToken(a->name) + attrs);
            }
            acls(in + 1, f->acl, "");
            line(in, "end");
        }
    }

    void values(const object_t* obj, int in)
    {
        llist_for_each(it, &obj->params)
        {
            const parameter_t* p = dm::paramOf(it);
            if (!restorable(p))
                continue;
            std::string v = valueText(p);
            if (!v.empty())
                line(in, "set " + odl::nameToken(p->name) + " = " + v);
        }
    }

    // The body of obj (its header is written by the caller).
    void body(const object_t* obj, uint32_t depth, int in)
    {
        const bool instance = obj->attrs & object_attr_instance;
        const bool copy = obj->def != nullptr; // below an instance: structure comes from the template
        if (instance) {
            // The instance's own list replaces whatever a default gave it.
            line(in, "revoke all");
            acls(in, obj->acl(), "");
        } else if (!config) {
            acls(in, obj->acl(), "");
        }
        if (!config && !copy && !instance)
            declarations(obj, in);
        else if (!obj->tmpl)
            values(obj, in);
        if (!config && copy) {
            llist_for_each(it, &obj->params)
            {
                const parameter_t* p = dm::paramOf(it);
                acls(in, p->acl(), " on param " + odl::nameToken(p->name));
            }
        }
        if (depth == 0 || full)
            return;
        // A template's children are the definition of its instances' ones.
        llist_for_each(it, &obj->children)
        {
            if (config && obj->tmpl)
                break;
            const object_t* child = dm::objectOf(it);
            openObject(in, child, !copy);
            body(child, depth - 1, in + 1);
            line(in, "end");
        }
        if (obj->tmpl) {
            line(in, "complete");
            for (object_t* inst = object_firstInstance(const_cast<object_t*>(obj)); inst;
                 inst = object_nextInstance(inst)) {
                if (inst->deletePending)
                    continue;
                openObject(in, inst, false);
                body(inst, depth - 1, in + 1);
                line(in, "end");
            }
        }
    }

    void subtree(const object_t* obj, uint32_t depth)
    {
        std::vector<const object_t*> chain;
        for (const object_t* o = obj; o && o->parent; o = o->parent)
            chain.insert(chain.begin(), o);
        line(0, config ? "# configuration" : "# definition");
        if (chain.empty()) {
            body(obj, depth, 0);
            return;
        }
        int in = 0;
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            openObject(in++, chain[i], false);
        const bool declare = !config && !obj->def;
        openObject(in, obj, declare);
        body(obj, depth, in + 1);
        for (; in >= 0; --in)
            line(in, "end");
    }
};

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool tempNameOf(std::string_view entry, std::string_view base)
{
    // "." base "." and the six characters mkstemp chose.
    if (entry.size() != base.size() + 8 || entry[0] != '.' || entry.substr(1, base.size()) != base ||
        entry[base.size() + 1] != '.')
        return false;
    for (char c : entry.substr(base.size() + 2)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// What a save killed half way left behind: temporary files of this path
// that are ours and that no live save holds (each holds its own locked).
// A directory that cannot be read keeps them, and the trace says so.
void removeLeftovers(int dirFd, const std::string& dir, const std::string& base)
{
    auto cannot = [&](const char* what, const std::string& name) {
        TRACE_ERROR("cannot %s %s, leftovers of killed saves of %s stay: %s", what, name.c_str(), base.c_str(),
                    std::strerror(errno));
    };
    int scan = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = scan < 0 ? nullptr : fdopendir(scan);
    if (!d) {
        cannot("open the directory", dir);
        if (scan >= 0)
            close(scan);
        return;
    }
    std::vector<std::string> gone;
    while (true) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            if (errno != 0)
                cannot("read the directory", dir);
            break;
        }
        if (!tempNameOf(e->d_name, base))
            continue;
        Fd f;
        f.fd = openat(dirFd, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (f.fd >= 0 && fstat(f.fd, &st) != 0) {
            cannot("read the status of", dir + "/" + e->d_name);
            continue;
        }
        if (f.fd < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (flock(f.fd, LOCK_EX | LOCK_NB) == 0)
            gone.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : gone)
        unlinkat(dirFd, name.c_str(), 0);
}

// A half-written file must never replace a good one: the next start fails
// on a file that does not load. False with why set.
bool replaceFile(const std::string& path, const std::string& data, std::string& why)
{
    std::string dir = odl::dirOf(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd dfd;
    dfd.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd.fd < 0) {
        why = "cannot open the directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Held until the file is in place, so that no other save takes it for
    // a leftover.
    bool ok = flock(fd, LOCK_EX) == 0;
    const char* step = "lock";
    if (ok && fchmod(fd, 0600) != 0)
        ok = false, step = "set the mode of";
    if (ok && !writeAll(fd, data))
        ok = false, step = "write";
    if (ok && fsync(fd) != 0)
        ok = false, step = "sync";
    int saved = errno;
    if (ok)
        removeLeftovers(dfd.fd, dir, base);
    if (ok && rename(name.data(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
        step = "rename";
    }
    close(fd);
    if (!ok) {
        unlink(name.data());
        why = std::string("cannot ") + step + " " + name.data() + ": " + std::strerror(saved);
        return false;
    }
    fsync(dfd.fd);
    return true;
}

} // namespace

extern "C" bool datamodel_save(object_t* obj, uint32_t depth, const char* path, uint32_t flags)
{
    if (!obj || !path || !*path || (flags & ~DATAMODEL_SAVE_CONFIGURATION) || !dm::alive(obj))
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        // What this host could not load back is not written: its next
        // start would fail on it.
        odl::LoadLimits limits;
        std::string why;
        if (odl::loadLimits(obj->dm, limits, why)) {
            Saver s{(flags & DATAMODEL_SAVE_CONFIGURATION) != 0, limits, {}};
            s.subtree(obj, depth);
            why = s.unloadable();
            if (why.empty() && replaceFile(path, s.out, why))
                why.clear();
        }
        if (!why.empty())
            why = std::string("not saving ") + path + ": " + why;
        if (why.empty()) {
            odl::setSaveError(obj->dm, nullptr);
            return true;
        }
        TRACE_ERROR("%s", why.c_str());
        odl::setSaveError(obj->dm, &why);
        return dm::fail(dmbus_error_save);
    });
}
