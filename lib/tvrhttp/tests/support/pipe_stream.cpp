#include "pipe_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

PipeStream::PipeStream(bool buffered)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return;
    }
    wfd_ = fds[1];
    in_ = fdopen(fds[0], "r");
    if (!buffered)
        setvbuf(in_, nullptr, _IONBF, 0);
}

PipeStream::~PipeStream()
{
    closeWriter();
    if (in_)
        fclose(in_);
}

size_t PipeStream::write(std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size() && wfd_ >= 0) {
        ssize_t n = ::write(wfd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void PipeStream::closeWriter()
{
    if (wfd_ >= 0)
        close(wfd_);
    wfd_ = -1;
}

const char* feedName(Feed f)
{
    switch (f) {
    case Feed::Whole:
        return "Whole";
    case Feed::Drip:
        return "Drip";
    case Feed::DripUnbuffered:
        return "DripUnbuffered";
    }
    return "?";
}

Feeder::Feeder(Feed feed, std::string input, bool closeAtEnd)
    : feed_(feed), input_(std::move(input)), closeAtEnd_(closeAtEnd), pipe_(feed != Feed::DripUnbuffered)
{
}

bool Feeder::next()
{
    if (pos_ >= input_.size()) {
        if (closeAtEnd_ && pipe_.writerOpen()) {
            pipe_.closeWriter();
            return true;
        }
        return false;
    }
    size_t n = feed_ == Feed::Whole ? input_.size() - pos_ : 1;
    size_t w = pipe_.write(std::string_view(input_).substr(pos_, n));
    pos_ += w;
    return w > 0;
}
