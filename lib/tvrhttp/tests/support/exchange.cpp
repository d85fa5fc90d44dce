#include "exchange.h"

#include <strings.h>

Exchange::Exchange(const std::string& head)
{
    http_requestInitialize(&rq);
    http_replyInitialize(&rp);
    feeder = std::make_unique<Feeder>(Feed::Whole, head, true);
    ReadResult r = readMessage(&rq.msg, *feeder, false);
    parsed = r.headOk;
    http_replyStreamSet(&rp, out.out());
    http_replyModeSet(&rp, HTTP_MSG_WRITE);
    http_replyRequestMethodSet(&rp, http_requestMethod(&rq));
}

Exchange::~Exchange()
{
    http_requestCleanup(&rq);
    http_replyCleanup(&rp);
}

std::vector<std::string> Exchange::replyHeaders(const std::string& name)
{
    std::vector<std::string> values;
    const char *n, *v;
    http_replyHeadersReset(&rp);
    while (http_replyHeadersNext(&rp, &n, &v) == 0)
        if (strcasecmp(n, name.c_str()) == 0)
            values.emplace_back(v);
    return values;
}

std::string writtenLine(http_header_t* hdr, int* rc)
{
    http_request_t rq{};
    http_requestInitialize(&rq);
    int r = http_hdrSerialize(hdr, &rq.msg);
    if (rc)
        *rc = r;
    std::string line;
    const char *name, *value;
    http_msgHeadersReset(&rq.msg);
    if (http_msgHeadersNext(&rq.msg, &name, &value) == 0)
        line = std::string(name) + ": " + value;
    http_requestCleanup(&rq);
    return line;
}
