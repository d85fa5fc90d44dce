// The router's own global allocation functions, the standard ones (malloc,
// the new-handler, bad_alloc) compiled here instead of taken from the
// runtime's archive: the link places them with the start-up code that
// calls them rather than at the far end of the program, so that an idle
// router keeps fewer code pages.
#include <cstdlib>
#include <new>

void* operator new(std::size_t n)
{
    if (n == 0)
        n = 1;
    for (;;) {
        if (void* p = std::malloc(n))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t n)
{
    return ::operator new(n);
}

void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept
{
    return ::operator new(n, tag);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
