// A real non-blocking pipe whose read end is a stdio stream, as a peer's
// input stream is: no data reads as EAGAIN, a closed writer as end of file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

class PipeStream {
public:
    // buffered false reads one byte per read() call, as an unbuffered stream.
    explicit PipeStream(bool buffered = true);
    ~PipeStream();
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    FILE* in() const { return in_; }
    // Writes what the pipe takes now; the count written.
    size_t write(std::string_view bytes);
    void closeWriter();
    bool writerOpen() const { return wfd_ >= 0; }

private:
    int wfd_ = -1;
    FILE* in_ = nullptr;
};

// How a test hands an input to the parser.
enum class Feed {
    Whole,           // everything written before the first call
    Drip,            // one byte per call over a buffered stream
    DripUnbuffered,  // one byte per call over an unbuffered stream
};
const char* feedName(Feed f);
inline constexpr Feed allFeeds[] = {Feed::Whole, Feed::Drip, Feed::DripUnbuffered};

// Feeds an input through a pipe as `feed` says: next() hands over the next
// portion (everything, or one byte) and reports whether there was any; at
// the end it closes the writer when closeAtEnd is set.
class Feeder {
public:
    Feeder(Feed feed, std::string input, bool closeAtEnd);
    FILE* in() const { return pipe_.in(); }
    bool next();
    bool exhausted() const { return pos_ >= input_.size(); }

private:
    Feed feed_;
    std::string input_;
    size_t pos_ = 0;
    bool closeAtEnd_;
    PipeStream pipe_;
};
