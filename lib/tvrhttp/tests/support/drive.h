// Drives a message through the parser from a Feeder, as a read handler
// would: parse while there is something to parse, feed more when the
// parser waits for data.
#pragma once

#include "pipe_stream.h"

#include <tvrhttp/tvrhttp.h>

#include <string>
#include <utility>
#include <vector>

struct ReadResult {
    bool headOk = false;      // the parser reached BODY or DONE
    bool stalled = false;     // input ran out while the parser waited
    int errorStatus = 0;      // http_msgErrorStatus after a refusal
    http_messageParseState_t state = HTTP_MSG_INIT;
    http_messageBodyType_t bodyType = HTTP_BODY_UNKNOWN;
    bool bodyOpened = false;
    bool bodyComplete = false;  // the body stream reached its end
    int bodyErrno = 0;          // errno of the read that failed
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the head and, when readBody is set, the body (closing the body
// stream at its end). The message's mode is set to read.
ReadResult readMessage(http_message_t* msg, Feeder& feeder, bool readBody = true);

// A stream that collects what is written to it.
class Capture {
public:
    Capture();
    ~Capture();
    FILE* out() const { return f_; }
    std::string text();

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* f_ = nullptr;
};
