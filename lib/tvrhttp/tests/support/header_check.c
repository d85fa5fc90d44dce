/* The public headers are plain C: this file only has to compile as C. */
#include <tvrhttp/tvrhttp.h>

int tvrhttp_header_check(void);
int tvrhttp_header_check(void)
{
    http_request_t rq = {0};
    http_reply_t rp = {0};
    http_hdrCookie_t cookie = {0};
    http_hdrContentLength_t length = {0};
    (void) cookie;
    (void) length;
    return (int) sizeof rq + (int) sizeof rp + HTTP_HDR_COUNT;
}
