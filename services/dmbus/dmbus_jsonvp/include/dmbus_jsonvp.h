#ifndef DMBUS_JSONVP_H
#define DMBUS_JSONVP_H

/* JSON text to framework variants and back.
 *
 * Objects become maps (repeated keys kept, in order), arrays lists,
 * strings strings (cut at an embedded NUL), integers uint64 (int64 when
 * negative; every value of the two types reads), other numbers doubles, true/false bools and null an untyped
 * variant. A document's root must be an object or an array. */

#include <stdbool.h>
#include <stdio.h>

#include <dmbus/utils/llist.h>
#include <dmbus/utils/variant.h>

#define JSONVP_API __attribute__((visibility("default")))

/* Containers nested deeper than this are a parse error and are refused by
 * the writer, so no walk over a tree can exhaust the stack. */
#define JSONVP_MAX_DEPTH 1000

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jsonvp_parser jsonvp_parser_t;

/* Called once per document when its root closes. The callback owns the root
 * whatever it returns (variant_cleanup, then free). false stops the parse,
 * which then fails. */
typedef bool (*jsonvp_callback_t)(jsonvp_parser_t* parser, variant_t* root);

/* Owned by the caller; the library never allocates it. */
struct jsonvp_parser {
    void* yajl;            /* the yajl handle */
    llist_t variant_stack; /* open containers, innermost first */
    jsonvp_callback_t callback;
    bool document_complete; /* private: the root of the current document has closed */
    void* held;             /* private: what the reads cut (a token held or a string being read) */
    size_t token_limit;     /* private: see jsonvp_parserSetTokenLimit */
};

/* false for a NULL parser or when yajl cannot allocate its handle. */
JSONVP_API bool jsonvp_parserInitialize(jsonvp_parser_t* parser, jsonvp_callback_t callback);
/* Releases the handle, an unfinished document and the stack. */
JSONVP_API void jsonvp_parserCleanup(jsonvp_parser_t* parser);
/* Most bytes one token may have as written (a string's or key's between
 * its quotes, a number's digits); 0, the default, for no limit. A longer
 * token fails the parse with errno EMSGSIZE, before more of it is held.
 * Kept across documents; jsonvp_parserInitialize clears it. */
JSONVP_API void jsonvp_parserSetTokenLimit(jsonvp_parser_t* parser, size_t limit);
/* Reads the stream until a read returns nothing. true when a document was
 * completed (only the first document of a call reaches the callback; what
 * follows it in that call is dropped), or when a non-blocking stream ran dry
 * in the middle of a document: the next call continues it. false on a parse
 * error or bad arguments. Every other return resets the parser. */
JSONVP_API bool jsonvp_parserParse(jsonvp_parser_t* parser, FILE* stream);
/* The root of the first document of the text, owned by the caller
 * (variant_cleanup, then free), or NULL. */
JSONVP_API variant_t* jsonvp_parseString(const char* json);

/* Writes the variant as compact JSON (no white space, no line end, no
 * flush). A NULL variant writes null; a double always has a fraction or an
 * exponent ("100.0", "-0.0"), so that it parses back as a double; a byte
 * array is the array of its bytes' numbers ([0,7,255]). false for a NULL stream, a date-time
 * that cannot be converted or nesting deeper than JSONVP_MAX_DEPTH; what was
 * written before the failure stays on the stream. */
JSONVP_API bool jsonvp_writeStream(FILE* f, const variant_t* variant);

#ifdef __cplusplus
}
#endif

#endif
