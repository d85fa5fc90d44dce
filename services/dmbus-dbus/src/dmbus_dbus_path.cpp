/* Bus paths as D-Bus object paths and interface names, and bus paths that
 * name a D-Bus service, object and interface. */
#include "dmbus_dbus.h"

#include "dmbus_bridge.h"

#include <cstdio>

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

/* Blanks, '-' and ':' are no interface-name characters. */
std::string interface_chars(std::string text)
{
    for (char& c : text) {
        if (c == ' ' || c == '-' || c == ':') {
            c = '_';
        }
    }
    return text;
}

const char* service_name()
{
    return appconfig.dbus_service_name ? appconfig.dbus_service_name : "";
}

} // namespace

namespace {

// Doubles every literal "0x" first, then writes ' ', '-' and ':' as "0x" plus two upper-case hex
// digits, so an escape can be told from text. The order matters: doubling after escaping would
// also double the new escapes. Example: "a-0xb" becomes "a-0x0xb", then "a0x2D0x0xb".
std::string escaped(std::string text)
{
    replace_all(text, "0x", "0x0x");
    for (char special : {' ', '-', ':'}) {
        char escape[8];
        // The three characters are all at least 0x20, so "%2X" always gives two digits, and 8
        // bytes hold "0x", the digits and the terminator.
        snprintf(escape, sizeof(escape), "0x%2X", static_cast<unsigned>(special));
        replace_all(text, std::string(1, special), escape);
    }
    return text;
}

} // namespace

std::string dmbus_dbus_prefix(void)
{
    /* Escaped like the names after it: a '-' in the service name would make
     * every path invalid. */
    std::string front = service_name();
    // Dots become segments, so service "x.y" gives "x/y". No leading '/' is added here or in
    // dmbus_dbus_path.
    replace_all(front, ".", "/");
    return escaped(front);
}

std::string dmbus_dbus_path(const std::string& path, bool prefix)
{
    std::string out = escaped(path);
    // The prefix needs both the configuration option and the caller's flag. Example: service "x.y"
    // and path "p" give "x/y/p".
    if (appconfig.prefix && prefix) {
        out = dmbus_dbus_prefix() + "/" + out;
    }
    return out;
}

void dmbus_path_to_dbus_path(string_t* path, bool prefix)
{
    // Replaces the string's content with its D-Bus form.
    string_fromChar(path, dmbus_dbus_path(string_buffer(path), prefix).c_str());
}

std::string dmbus_dbus_interface(const std::string& dottedPath)
{
    TRACE_INFO("Translate path [%s] into valid dbus interface name", dottedPath.c_str());
    // Example: service "svc" and "a-b c" give "svc.a-b c", then "svc.a_b_c". Dots are kept, so bus
    // segments become interface elements.
    std::string iface = std::string(service_name()) + "." + dottedPath;
    TRACE_INFO("Interface step 1: %s", iface.c_str());
    iface = interface_chars(iface);
    TRACE_INFO("Interface step 2: %s", iface.c_str());
    return iface;
}

void dmbus_path_to_dbus_interface(string_t* dottedPath, string_t* iface)
{
    // Appends to `iface`, so whatever it already holds stays in front.
    string_append(iface, dmbus_dbus_interface(string_buffer(dottedPath)).c_str());
}

std::string dmbus_dbus_service_interface(const char* suffix)
{
    return interface_chars(std::string(service_name()) + "." + suffix);
}

// By default the service runs up to the first '/', the path from that '/' up to the next '.', and
// the interface after that '.'. The slash attribute swaps the two separators. Example:
// "org.x/a/b.org.x.I" gives "org.x", "/a/b" and "org.x.I". A null `full` is parsed as "" and
// fails.
bool dmbus_parse_path(const char* full, std::string& service, std::string& path, std::string& iface, uint32_t attrs)
{
    std::string text = full ? full : "";
    TRACE_INFO("DMBUS full path = %s", text.c_str());
    bool slash = (attrs & request_attr_slash_separator) != 0;
    char first = slash ? '.' : '/';
    char second = slash ? '/' : '.';
    size_t cut = text.find(first);
    if (cut == std::string::npos) {
        TRACE_ERROR("Invalid dbus path [%s]", text.c_str());
        return false;
    }
    // `rest` starts with the first separator, so the object path keeps it as its leading
    // character.
    std::string rest = text.substr(cut);
    size_t cut2 = rest.find(second);
    if (cut2 == std::string::npos) {
        TRACE_ERROR("Invalid dbus path");
        return false;
    }
    std::string s = text.substr(0, cut);
    std::string p = rest.substr(0, cut2);
    // cut2 + 1 leaves the second separator out of the interface.
    std::string i = rest.substr(cut2 + 1);
    /* Each part goes into a message header or a match rule: only what D-Bus
     * itself accepts (no quote, comma or blank can pass). */
    if (!dbus_validate_bus_name(s.c_str(), nullptr) || !dbus_validate_path(p.c_str(), nullptr) ||
        !dbus_validate_interface(i.c_str(), nullptr)) {
        TRACE_ERROR("Invalid dbus path [%s]", text.c_str());
        return false;
    }
    // Outputs are written only after all three parts pass, so on any failure they keep what they
    // held.
    service = std::move(s);
    path = std::move(p);
    iface = std::move(i);
    return true;
}
