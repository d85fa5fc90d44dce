/*
 * Holds bytes in one realloc'd block that doubles from 64 bytes and keeps a NUL after the last
 * byte, so data() is a C string once anything is appended; release passes the block out and leaves
 * the buffer empty.
 */
#include "grow_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace jsonfeed {

GrowBuffer::~GrowBuffer()
{
    free(data_);
}

bool GrowBuffer::append(const void* bytes, size_t count)
{
    // Grows when count bytes plus the NUL don't fit, or when there is no block yet, so even a
    // zero-byte append makes one.
    if (count >= capacity_ - size_ || !data_) {
        size_t needed = size_ + count + 1;
        if (needed <= size_)
            return false;
        size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < needed) {
            if (capacity > SIZE_MAX / 2)
                return false;
            capacity *= 2;
        }
        auto* grown = static_cast<char*>(realloc(data_, capacity));
        if (!grown)
            return false;
        data_ = grown;
        capacity_ = capacity;
    }
    if (count)
        memcpy(data_ + size_, bytes, count);
    size_ += count;
    data_[size_] = '\0';
    return true;
}

void GrowBuffer::clear()
{
    free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

char* GrowBuffer::release()
{
    if (!data_ && !append("", 0))
        return nullptr;
    char* block = data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return block;
}

} // namespace jsonfeed
