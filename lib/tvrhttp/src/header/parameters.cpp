// Parameter lists of Content-Type and Content-Disposition (RFC 9110 5.6.6).
#include "header/header_internal.h"
#include "message/chars.h"
#include "trace.h"
#include "utils/utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

// Removes the quotes of a quoted-string in place, with its '\' escapes;
// what follows the closing quote is dropped.
void unquote(char* text)
{
    // Only a value starting with '"' is changed, written in place since the output never outgrows
    // the input; an unclosed quote runs to the end. Example: "a\"b" x becomes a"b.
    if (*text != '"')
        return;
    char* out = text;
    for (const char* in = text + 1; *in && *in != '"'; ++in) {
        if (*in == '\\' && in[1])
            ++in;
        *out++ = *in;
    }
    *out = '\0';
}

void appendValue(std::string& out, const char* value)
{
    // Token text is written bare; anything else is quoted with '"' and '\' escaped, the inverse of
    // unquote, so a b becomes "a b".
    if (chars::isTokenText(value)) {
        out += value;
        return;
    }
    out += '"';
    for (; *value; ++value) {
        if (*value == '"' || *value == '\\')
            out += '\\';
        out += *value;
    }
    out += '"';
}

}  // namespace

extern "C" {

char* hdr_trimValue(char* text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    // The end is cleared in the buffer but the start is only skipped, so the returned pointer may
    // lie past the start of the text.
    while (len > 0 && chars::isBlank(text[len - 1]))
        text[--len] = '\0';
    while (chars::isBlank(*text))
        ++text;
    return text;
}

http_hdrParameter_t* hdr_loadHdrParameters(char* text, http_hdrParameter_t** list)
{
    char *key, *value, *save = nullptr;
    for (char* p = text; utils_keyvalue(p, &key, &value, &save, ';') == 1; p = nullptr) {
        // On allocation failure the loop stops and the nodes built so far are kept and returned.
        auto* node = static_cast<http_hdrParameter_t*>(calloc(1, sizeof(http_hdrParameter_t)));
        if (!node) {
            HT_ERROR(zone::header, "unable to create kv: %m");
            break;
        }
        node->key = hdr_trimValue(key);
        // A key with no value keeps a null value, which serialization writes back as the bare key.
        if (value) {
            node->value = hdr_trimValue(value);
            unquote(node->value);
        }
        node->next = *list;
        *list = node;
    }
    return *list;
}

char* hdr_serializeHdrParameters(http_hdrParameter_t* list)
{
    if (!list)
        return nullptr;
    try {
        std::string out;
        for (http_hdrParameter_t* kv = list; kv; kv = kv->next) {
            HT_INFO(zone::header, "setting hdrParameter %s to %s", kv->key ? kv->key : "", kv->value ? kv->value : "");
            if (!out.empty())
                out += "; ";
            out += kv->key ? kv->key : "";
            if (kv->value) {
                out += '=';
                appendValue(out, kv->value);
            }
        }
        // The result is a heap copy the caller frees, as serializeWithParameters does.
        char* text = strdup(out.c_str());
        if (!text)
            HT_ERROR(zone::header, "unable to serialize hdrParameter: %m");
        return text;
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::header, "unable to serialize hdrParameter: %m");
        return nullptr;
    }
}

void hdr_freeHdrParameters(http_hdrParameter_t* list)
{
    while (list) {
        http_hdrParameter_t* next = list->next;
        free(list);
        list = next;
    }
}

}  // extern "C"
