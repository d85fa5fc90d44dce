// libFuzzer entry: any bytes as the chunked body of a request, read whole
// and one byte per read; both readings must give the same bytes and end,
// and a body limit must take exactly the bodies that fit it.
#include "fuzz_support.h"

namespace {

const char head[] = "POST / HTTP/1.1\r\nHost: fuzz\r\nTransfer-Encoding: chunked\r\n\r\n";

Outcome run(const std::string& input, bool drip, uint64_t limit = 0)
{
    Source src{reinterpret_cast<const uint8_t*>(input.data()), input.size()};
    http_request_t rq{};
    http_requestInitialize(&rq);
    Outcome out = readOne(&rq.msg, src, drip, limit);
    http_requestCleanup(&rq);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input = head;
    input.append(reinterpret_cast<const char*>(data), size);
    Outcome whole = run(input, false);
    Outcome drip = run(input, true);
    if (!whole.headOk || !(whole == drip)) {
        fprintf(stderr, "chunked readings differ: body %zu/%zu complete %d/%d errno %d/%d state %d/%d\n",
                whole.body.size(), drip.body.size(), whole.bodyComplete, drip.bodyComplete, whole.bodyErrno,
                drip.bodyErrno, whole.state, drip.state);
        abort();
    }
    checkBodyLimit(whole, [&](uint64_t limit) { return run(input, false, limit); });
    return 0;
}
