// The bytes a stdio stream has read ahead and not handed out yet, so that a
// reader can scan them in place instead of taking them one getc at a time.
// glibc's FILE shows its get area; elsewhere nothing is shown and readers
// fall back to one byte at a time.
#pragma once

#include <cstdio>
#include <string_view>

namespace tvrhttp {

#if defined(__GLIBC__) && !defined(__UCLIBC__)
inline constexpr bool streamShowsBuffered = true;
inline std::string_view streamBuffered(FILE* f)
{
    if (f->_IO_read_ptr >= f->_IO_read_end)
        return {};
    return {f->_IO_read_ptr, static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr)};
}
// n at most the size of what streamBuffered shows.
inline void streamSkip(FILE* f, size_t n)
{
    f->_IO_read_ptr += n;
}
#else
inline constexpr bool streamShowsBuffered = false;
inline std::string_view streamBuffered(FILE*)
{
    return {};
}
inline void streamSkip(FILE*, size_t) {}
#endif

}  // namespace tvrhttp
