// One request parsed from a text and a reply written into memory, for the
// tests that hand both to the library's handlers.
#pragma once

#include "drive.h"

#include <memory>
#include <string>
#include <vector>

struct Exchange {
    // head: the request's head, "\r\n" line ends, the empty line included.
    explicit Exchange(const std::string& head);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Everything written to the reply so far.
    std::string written() { return out.text(); }
    // The reply's stored header lines with that name, in order.
    std::vector<std::string> replyHeaders(const std::string& name);

    std::unique_ptr<Feeder> feeder;
    bool parsed = false;
    http_request_t rq{};
    http_reply_t rp{};
    Capture out;
};

// The one header line a typed holder writes into a fresh request ("" when
// none), and the serializer's result.
std::string writtenLine(http_header_t* hdr, int* rc = nullptr);
