// The bytes a stdio stream has read ahead and not handed out yet. glibc's
// FILE shows them, so that the parser and the body readers can take bytes
// that are already in memory without a call per byte or per copy; elsewhere
// nothing is seen as buffered and every read goes through stdio.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tvrhttp::peek {

#if defined(__GLIBC__) && !defined(__UCLIBC__)
inline size_t buffered(FILE* f)
{
    return f->_IO_read_ptr < f->_IO_read_end ? static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr) : 0;
}
inline const char* data(FILE* f)
{
    return f->_IO_read_ptr;
}
// n is at most buffered(f).
inline void skip(FILE* f, size_t n)
{
    f->_IO_read_ptr += n;
}
#else
inline size_t buffered(FILE*)
{
    return 0;
}
inline const char* data(FILE*)
{
    return nullptr;
}
inline void skip(FILE*, size_t) {}
#endif

}  // namespace tvrhttp::peek
