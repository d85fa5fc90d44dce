// Small C++ helpers of the plug-in: owners of the framework's C values and
// the splitting of comma lists.
#ifndef ACCTSVC_PLUGIN_UTIL_H
#define ACCTSVC_PLUGIN_UTIL_H

#include <dmbus/dmbus.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace account {

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
// A heap text of the framework (variant_toChar, object_parameterCharValue).
using Text = std::unique_ptr<char, FreeText>;

struct FreeVariant {
    void operator()(variant_t* v) const
    {
        if (v) {
            variant_cleanup(v);
            delete v;
        }
    }
};
using HeapVariant = std::unique_ptr<variant_t, FreeVariant>;

// A string_list_t cleaned on every path.
class StringList {
public:
    StringList() { ok_ = string_list_initialize(&list_); }
    ~StringList() { string_list_cleanup(&list_); }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    bool ok() const { return ok_; }
    string_list_t* get() { return &list_; }
    bool empty() const { return string_list_size(&list_) == 0; }

private:
    string_list_t list_;
    bool ok_;
};

// A string_t cleaned on every path.
class String {
public:
    explicit String(size_t room = 0) { ok_ = string_initialize(&s_, room); }
    ~String() { string_cleanup(&s_); }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    bool ok() const { return ok_; }
    string_t* get() { return &s_; }
    const char* c_str() const { return string_buffer(&s_); }

private:
    string_t s_;
    bool ok_;
};

// Releases the request's argument value on every path.
struct ArgumentOwner {
    argument_value_t* value = nullptr;
    ~ArgumentOwner() { argument_valueDestroy(value); }
};

inline const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// The non-empty parts of a comma list, in order; nothing is kept between calls.
std::vector<std::string> splitList(std::string_view text);

// A token that names an instance by index: 1 to 10 decimal digits, not 0,
// within 32 bits. Anything else (blanks, signs, "0") is a name.
bool indexToken(std::string_view token, uint32_t* index);

// The text of a parameter's live value; "" when it has none.
std::string paramText(object_t* obj, const char* name);
// The live value as a boolean or unsigned number; false/0 when it has none.
bool paramBool(object_t* obj, const char* name);
uint32_t paramUInt32(object_t* obj, const char* name);

// Joins the items with "," into out; an empty list gives "". False only
// when a non-empty list could not be joined.
bool joinList(string_list_t* list, String& out);

} // namespace account

#endif
