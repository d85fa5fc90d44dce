/* dmbus_objdump: loads definition files into a fresh data model and writes
 * a subtree of it as a JSON object dump (one line) on standard output.
 *
 *   dmbus_objdump [-h] [-D depth] [-p path] FILE.odl...
 *
 * -p names the object to start at (dotted path; default: the root, which
 * gives a list of the top-level objects); -D limits the depth below it.
 * The model lives in a bus context of its own, so plug-ins the files name
 * start as they would in a host; nothing is connected. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmdline.h>
#include <dmbus/dmbus.h>
#include <dmbus/dm/odl.h>
#include <dmbus/jsondump/object_json.h>

namespace {

void usage(FILE* out, const char* name)
{
    fprintf(out, "usage: %s [-D depth] [-p path] FILE.odl...\n", name);
}

void help(const char* name)
{
    usage(stdout, name);
    printf("Loads the definition files into one data model and writes its objects\n"
           "as a JSON object dump on standard output.\n"
           "  -D depth  levels below the starting object (default -1: all)\n"
           "  -p path   the object to start at, in dot notation (default: the root)\n"
           "  -h        print this help\n");
}

int dump(dmbus_t* context, int count, char** files, const char* path, uint32_t depth)
{
    datamodel_t* dm = dmbus_datamodel(context);
    for (int i = 0; i < count; ++i) {
        if (!datamodel_loadDefinition(dm, files[i])) {
            const char* why = datamodel_definitionError(dm);
            fprintf(stderr, "%s\n", why ? why : error_string(dmbus_error));
            return 1;
        }
    }
    object_t* start = datamodel_root(dm);
    if (path && !(start = object_getObject(start, path, 0, 0))) {
        fprintf(stderr, "no object %s\n", path);
        return 1;
    }
    if (!object_writeJSON(stdout, start, depth)) {
        fprintf(stderr, "cannot write the dump: %s\n", error_string(dmbus_error));
        return 1;
    }
    putchar('\n');
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "cannot write the dump: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    uint32_t depth = 0xFFFFFFFFu;
    int c;
    while ((c = getopt(argc, argv, "hD:p:")) != -1) {
        if (c == 'D') {
            /* -1, like the largest depth, is no limit. */
            long long value = 0;
            if (!cmdline_number(optarg, -1, 0xFFFFFFFFll, &value)) {
                cmdline_badValue(argv[0], "-D", optarg, "a whole number from -1 (no limit)");
                usage(stderr, argv[0]);
                return 2;
            }
            depth = static_cast<uint32_t>(value);
        } else if (c == 'p') {
            path = optarg;
        } else if (c == 'h') {
            help(argv[0]);
            return 0;
        } else {
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (optind >= argc) {
        usage(stderr, argv[0]);
        return 2;
    }
    connection_initLibrary();
    dmbus_t* context = dmbus_create("dmbus_objdump", 0, nullptr);
    int status = 1;
    if (context) {
        status = dump(context, argc - optind, argv + optind, path, depth);
        dmbus_destroy(context);
    } else {
        fprintf(stderr, "cannot create a bus context\n");
    }
    connection_exitLibrary();
    return status;
}
