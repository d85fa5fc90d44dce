#include "drive.h"

#include <cerrno>
#include <cstdlib>

ReadResult readMessage(http_message_t* msg, Feeder& feeder, bool readBody)
{
    ReadResult r;
    http_msgStreamSet(msg, feeder.in());
    http_msgModeSet(msg, HTTP_MSG_READ);
    for (;;) {
        if (http_msgParse(msg) < 0) {
            r.errorStatus = http_msgErrorStatus(msg);
            r.state = msg->_state;
            return r;
        }
        if (msg->_state == HTTP_MSG_BODY || msg->_state == HTTP_MSG_DONE)
            break;
        if (msg->needMoreData && !feeder.next()) {
            r.stalled = true;
            r.state = msg->_state;
            return r;
        }
    }
    r.headOk = true;
    r.bodyType = msg->bodyType;
    http_msgHeadersReset(msg);
    const char *name, *value;
    while (http_msgHeadersNext(msg, &name, &value) == 0)
        r.headers.emplace_back(name, value);
    if (readBody && msg->_state == HTTP_MSG_BODY) {
        FILE* body = http_msgBody(msg);
        if (!body) {
            r.bodyErrno = errno;
        } else {
            r.bodyOpened = true;
            char buf[7];  // small, so that reads end inside chunks and lines
            for (;;) {
                size_t n = fread(buf, 1, sizeof buf, body);
                r.body.append(buf, n);
                if (n == sizeof buf)
                    continue;
                if (feof(body)) {
                    r.bodyComplete = true;
                    break;
                }
                if (msg->needMoreData && msg->_state != HTTP_MSG_ERROR) {
                    clearerr(body);
                    if (feeder.next())
                        continue;
                    r.stalled = true;
                }
                r.bodyErrno = errno;
                break;
            }
            fclose(body);
        }
    }
    r.state = msg->_state;
    return r;
}

Capture::Capture() : f_(open_memstream(&data_, &size_)) {}

Capture::~Capture()
{
    if (f_)
        fclose(f_);
    free(data_);
}

std::string Capture::text()
{
    fflush(f_);
    return std::string(data_, size_);
}
