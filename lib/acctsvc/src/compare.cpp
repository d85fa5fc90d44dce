// The order of the image's entries: by name, then by id.
#include <acctsvc/acctsvc.h>

#include <cstring>

namespace {

// Names are compared over at most 65 bytes, so a field without its NUL stays bounded; equal names
// fall back to the id, and the result is only ever -1, 0 or 1.
template <typename T> int byNameThenId(const T* a, const T* b, uint32_t idA, uint32_t idB)
{
    int c = std::strncmp(a->name, b->name, ACCTSVC_TEXT_SIZE);
    if (c != 0)
        return c < 0 ? -1 : 1;
    return idA < idB ? -1 : (idA > idB ? 1 : 0);
}

} // namespace

extern "C" int acctsvc_usercmp(const void* a, const void* b)
{
    auto* x = static_cast<const acctsvc_user_t*>(a);
    auto* y = static_cast<const acctsvc_user_t*>(b);
    return byNameThenId(x, y, x->uid, y->uid);
}

extern "C" int acctsvc_groupcmp(const void* a, const void* b)
{
    auto* x = static_cast<const acctsvc_group_t*>(a);
    auto* y = static_cast<const acctsvc_group_t*>(b);
    return byNameThenId(x, y, x->gid, y->gid);
}
