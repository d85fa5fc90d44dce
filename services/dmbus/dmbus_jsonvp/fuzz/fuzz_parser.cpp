/* libFuzzer entry: any bytes through the string parser and, when a tree
 * comes out, back through the writer. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dmbus_jsonvp.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    variant_t* root = jsonvp_parseString(text.c_str());
    if (root) {
        FILE* sink = fopen("/dev/null", "w");
        if (sink) {
            jsonvp_writeStream(sink, root);
            fclose(sink);
        }
        variant_cleanup(root);
        free(root);
    }
    return 0;
}
