/* The memory the stream parser adds while it reads one document from
 * standard input, per byte of the longest token the caller says it holds:
 * peak resident size after the parse minus before, over the token's size. */
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

#include <dmbus_jsonvp.h>

namespace {

long maxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool release(jsonvp_parser_t*, variant_t* root)
{
    variant_cleanup(root);
    free(root);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: jsonvp_hold TOKEN_BYTES < document\n");
        return 2;
    }
    double token = strtod(argv[1], nullptr);
    jsonvp_parser_t parser;
    if (!jsonvp_parserInitialize(&parser, release))
        return 1;
    long before = maxRssKiB();
    bool ok = jsonvp_parserParse(&parser, stdin);
    long after = maxRssKiB();
    jsonvp_parserCleanup(&parser);
    if (!ok) {
        fprintf(stderr, "jsonvp_hold: the document did not parse\n");
        return 1;
    }
    printf("%.2f\n", (after - before) * 1024.0 / token);
    return 0;
}
