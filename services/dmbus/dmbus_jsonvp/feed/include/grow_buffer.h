#ifndef JSONVP_FEED_GROW_BUFFER_H
#define JSONVP_FEED_GROW_BUFFER_H

#include <cstddef>

namespace jsonfeed {

/* Bytes in one malloc block that grows with realloc, always NUL-terminated
 * once something is stored. realloc lets a large block grow in place (the
 * C library remaps its pages), so a long text is never held twice while it
 * grows, and the block can be handed to C code that frees it. */
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer();

    bool append(const void* bytes, size_t count);
    bool push(char c) { return size_ + 1 < capacity_ ? (data_[size_++] = c, data_[size_] = '\0', true) : append(&c, 1); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    /* The block (NUL-terminated; an empty one when nothing was stored),
     * now the caller's to free; nullptr when out of memory. */
    char* release();

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace jsonfeed

#endif
