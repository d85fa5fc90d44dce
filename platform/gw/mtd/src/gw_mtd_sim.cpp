// MTD simulator for test builds: the flash library's device I/O lands here
// instead of in the kernel.
#ifdef GW_MTD_SIM

#include "gw_mtd_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <mtd/mtd-user.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// mtd devices have geometry, ioctls and faults; file is a read-only byte array whose ioctls give
// ENOTTY; passthrough has no cells, and opening it goes to the real open.
enum class Kind { mtd, file, passthrough };

// The cells of a device or file: one block, taken without an exception, so
// that a size the process cannot get is a refusal like any other.
class Cells {
public:
    // n bytes of `fill`, or copied from `from`; false when there is no room.
    bool take(size_t n, uint8_t fill, const uint8_t* from = nullptr)
    {
        // A zero size still allocates one byte, so an empty file gets a non-null block and counts
        // as success while size_ stays 0; reset frees any earlier cells.
        bytes_.reset(new (std::nothrow) uint8_t[n ? n : 1]);
        size_ = bytes_ ? n : 0;
        if (bytes_ && from)
            std::memcpy(bytes_.get(), from, n);
        else if (bytes_)
            std::memset(bytes_.get(), fill, n);
        return bytes_ != nullptr;
    }
    uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

// The per-block vectors are sized to blocks() only by gw_mtd_sim_add; file and passthrough devices
// leave them empty, so every block-indexed path is reached only for Kind::mtd.
struct Device {
    Kind kind = Kind::mtd;
    gw_mtd_sim_geometry geo{};
    Cells cells;
    std::vector<unsigned> faults, erases, writes, reads;
    std::vector<bool> bad;
    unsigned badqueries = 0;

    unsigned blocks() const { return geo.erasesize ? geo.size / geo.erasesize : 0; }
    // Everything but NOR, MLC NAND included, gets the page-alignment and bad-block rules.
    bool nand() const { return geo.type != MTD_NORFLASH; }
    // Blocks overlapped by [off, off+len).
    std::pair<unsigned, unsigned> span(uint64_t off, uint64_t len) const
    {
        unsigned first = static_cast<unsigned>(off / geo.erasesize);
        // A zero length counts as one byte; with erasesize 0x4000, off 0x3FF0 and len 0x20 give
        // (0x400F)/0x4000 = 1, so blocks 0..1, and the last block is clamped to the device end.
        unsigned last = static_cast<unsigned>((off + (len ? len : 1) - 1) / geo.erasesize);
        return {first, std::min(last, blocks() - 1)};
    }
    bool any_fault(uint64_t off, uint64_t len, unsigned f) const
    {
        auto [a, b] = span(off, len);
        for (unsigned i = a; i <= b; ++i)
            if (faults[i] & f)
                return true;
        return false;
    }
};

struct OpenFile {
    // The Device is owned by Sim::devices; gw_mtd_sim_remove refuses while any descriptor points
    // at it, and reset drops the descriptors together with the devices.
    Device* dev;
    int flags;
    // Shared by read, write and lseek, as in a kernel file position.
    uint64_t pos = 0;
};

struct Sim {
    // Looked up by the caller's text as it is: no copy that could throw.
    std::map<std::string, std::unique_ptr<Device>, std::less<>> devices;
    std::map<int, OpenFile> fds;
    // -1 means no cut is armed; cut turns true at the step that is left half done and stays true
    // until restore.
    long cut_after = -1;
    bool cut = false;
    unsigned long mutations = 0;
    unsigned long calls = 0;
};

Sim& sim()
{
    // One simulator state for the whole process, built on first use.
    static Sim s;
    return s;
}

Device* find(const char* path)
{
    if (path == nullptr)
        return nullptr;
    auto it = sim().devices.find(std::string_view(path));
    return it == sim().devices.end() ? nullptr : it->second.get();
}

OpenFile* find_fd(int fd)
{
    auto it = sim().fds.find(fd);
    return it == sim().fds.end() ? nullptr : &it->second;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// -1 with errno, and the reason on standard error as the flash library
// says its errors.
__attribute__((format(printf, 4, 5))) int refuse_at(const char* func, int line, int err, const char* fmt, ...)
{
    // The output is "ERROR : function,line, " and then the message.
    std::fprintf(stderr, "ERROR : %s,%d, ", func, line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return fail(err);
}
// Captures the caller's function name and line, not refuse_at's own.
#define refuse(err, ...) refuse_at(__func__, __LINE__, (err), __VA_ARGS__)

// O_WRONLY and O_RDWR both count as writable.
bool writable(const OpenFile& f) { return (f.flags & O_ACCMODE) != O_RDONLY; }

// Decides whether the next erase or write reaches the cells: 1 fully,
// 0 half done (the power goes now), -1 not at all (power already gone).
int power_step()
{
    Sim& s = sim();
    if (s.cut)
        return -1;
    // With cut_after 2, the first two steps return 1, and the third finds mutations == 2, sets
    // cut, still counts and returns 0; every later step returns -1 and counts nothing.
    if (s.cut_after >= 0 && static_cast<long>(s.mutations) >= s.cut_after) {
        s.cut = true;
        ++s.mutations;
        return 0;
    }
    ++s.mutations;
    return 1;
}

void erase_block(Device& d, unsigned block, bool half)
{
    // A half erase sets only the first half of the block to 0xFF; the rest keeps its old bytes.
    size_t len = half ? d.geo.erasesize / 2 : d.geo.erasesize;
    std::memset(d.cells.data() + static_cast<size_t>(block) * d.geo.erasesize, 0xFF, len);
}

int do_erase(OpenFile& f, const erase_info_user& e)
{
    Device& d = *f.dev;
    if (!writable(f))
        return fail(EPERM);
    // The sum is done in 64 bits so that start + length cannot wrap past 32 bits and pass the
    // range check.
    if (e.length == 0 || e.start % d.geo.erasesize || e.length % d.geo.erasesize ||
        uint64_t{e.start} + e.length > d.geo.size)
        return fail(EINVAL);
    // Blocks are erased in order; a failure at block k leaves the blocks before it erased.
    for (uint32_t off = e.start; off < e.start + e.length; off += d.geo.erasesize) {
        unsigned b = off / d.geo.erasesize;
        // A bad NAND block or an erase fault fails before power_step, so it uses up no power-cut
        // step.
        if ((d.nand() && d.bad[b]) || (d.faults[b] & GW_MTD_SIM_FAULT_ERASE))
            return fail(EIO);
        int step = power_step();
        if (step < 0)
            return fail(EIO);
        erase_block(d, b, step == 0);
        ++d.erases[b];
        // The half-erased block is still counted in erases before the EIO.
        if (step == 0)
            return fail(EIO);
    }
    return 0;
}

int do_ioctl(OpenFile& f, unsigned long request, void* arg)
{
    Device& d = *f.dev;
    if (d.kind != Kind::mtd)
        return fail(ENOTTY);
    if (arg == nullptr)
        return fail(EFAULT);
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = d.geo.type;
        // Read-only reports no write flags; NOR also reports MTD_BIT_WRITEABLE, since its writes
        // AND bits into cells.
        info.flags = d.geo.read_only ? 0 : (d.nand() ? MTD_WRITEABLE : MTD_WRITEABLE | MTD_BIT_WRITEABLE);
        info.size = d.geo.size;
        info.erasesize = d.geo.erasesize;
        info.writesize = d.geo.writesize;
        info.oobsize = d.geo.oobsize;
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE: {
        erase_info_user e;
        // Copying out of arg avoids any alignment need on the caller's pointer.
        std::memcpy(&e, arg, sizeof e);
        return do_erase(f, e);
    }
    case MEMUNLOCK: {
        erase_info_user e;
        std::memcpy(&e, arg, sizeof e);
        if (!writable(f))
            return fail(EPERM);
        // Unlock only validates its arguments and changes no cells; NAND refuses it.
        if (d.nand())
            return fail(EOPNOTSUPP);
        if (e.start % d.geo.erasesize || uint64_t{e.start} + e.length > d.geo.size)
            return fail(EINVAL);
        return 0;
    }
    case MEMGETBADBLOCK: {
        int64_t off;
        // The argument is read as a 64-bit offset; the counter goes up before validation, so
        // refused queries count too.
        std::memcpy(&off, arg, sizeof off);
        ++d.badqueries;
        if (off < 0 || static_cast<uint64_t>(off) >= d.geo.size)
            return fail(EINVAL);
        unsigned b = static_cast<unsigned>(off / d.geo.erasesize);
        if (d.faults[b] & GW_MTD_SIM_FAULT_BADQUERY)
            return fail(EIO);
        // NOR never reports bad, even for a block marked with set_bad.
        return d.nand() && d.bad[b] ? 1 : 0;
    }
    default:
        return fail(ENOTTY);
    }
}

ssize_t do_write(OpenFile& f, const uint8_t* src, size_t count)
{
    Device& d = *f.dev;
    if (!writable(f) || d.kind != Kind::mtd)
        return fail(EBADF);
    if (count == 0)
        return 0;
    if (f.pos >= d.geo.size)
        return fail(ENOSPC);
    // The count is clipped at the device end: size 0x10000, pos 0xF800 and count 0x1000 write
    // 0x800.
    size_t len = static_cast<size_t>(std::min<uint64_t>(count, d.geo.size - f.pos));
    // Alignment is checked on the clipped length, not on count.
    if (d.nand() && (f.pos % d.geo.writesize || len % d.geo.writesize))
        return fail(EINVAL);
    auto [first, last] = d.span(f.pos, len);
    for (unsigned b = first; b <= last; ++b) {
        if (d.nand() && d.bad[b]) {
            // This return advances pos and stores nothing, and it touches neither the write
            // counters nor the mutation count.
            if (d.faults[b] & GW_MTD_SIM_FAULT_ACCEPT) {
                f.pos += len;  // the driver swallows it
                return static_cast<ssize_t>(len);
            }
            return fail(EIO);
        }
    }
    // A write fault fails before power_step: nothing is programmed or counted.
    if (d.any_fault(f.pos, len, GW_MTD_SIM_FAULT_WRITE))
        return fail(EIO);
    int step = power_step();
    if (step < 0)
        return fail(EIO);
    size_t todo = len;
    if (step == 0) {
        // Half of len, rounded down to whole pages on NAND: len 0x1000 with pages of 0x800
        // programs one page, and len 0x800 programs none.
        todo = len / 2;
        if (d.nand())
            todo -= todo % d.geo.writesize;
    }
    uint8_t* cells = d.cells.data() + f.pos;
    // Counts go up before programming, so a write refused for a page that is not erased still
    // counts.
    for (unsigned b = first; b <= last; ++b)
        ++d.writes[b];
    if (d.nand()) {
        // Program page by page; a page that is not erased refuses the program.
        for (size_t p = 0; p < todo; p += d.geo.writesize) {
            uint8_t* page = cells + p;
            if (std::any_of(page, page + d.geo.writesize, [](uint8_t c) { return c != 0xFF; }))
                return fail(EIO);
            std::memcpy(page, src + p, d.geo.writesize);
        }
    } else {
        // Bits can only go from 1 to 0: a cell of 0xF0 written with 0x3C becomes 0x30.
        for (size_t i = 0; i < todo; ++i)
            cells[i] &= src[i];
    }
    // A half-done write leaves the cells partly changed and pos unchanged.
    if (step == 0)
        return fail(EIO);
    f.pos += len;
    return static_cast<ssize_t>(len);
}

ssize_t do_read(OpenFile& f, uint8_t* dst, size_t count)
{
    Device& d = *f.dev;
    size_t size = d.kind == Kind::mtd ? d.geo.size : d.cells.size();
    if (f.pos >= size || count == 0)
        return 0;
    size_t len = static_cast<size_t>(std::min<uint64_t>(count, size - f.pos));
    // A read fault anywhere in the range fails the whole read before anything is copied, and no
    // read is counted.
    if (d.kind == Kind::mtd && d.any_fault(f.pos, len, GW_MTD_SIM_FAULT_READ))
        return fail(EIO);
    std::memcpy(dst, d.cells.data() + f.pos, len);
    if (d.kind == Kind::mtd) {
        auto [first, last] = d.span(f.pos, len);
        for (unsigned b = first; b <= last; ++b) {
            ++d.reads[b];
            if (!(d.faults[b] & GW_MTD_SIM_FAULT_ECC))
                continue;
            // Each ECC-faulted block flips bit 4 of its first byte inside the range: reading from
            // 0x3FF0 with block 1 faulted flips dst[0x10], which is device byte 0x4000.
            uint64_t at = std::max<uint64_t>(f.pos, uint64_t{b} * d.geo.erasesize);
            dst[at - f.pos] ^= 0x10;
        }
    }
    f.pos += len;
    return static_cast<ssize_t>(len);
}

}  // namespace

extern "C" {

void gw_mtd_sim_reset(void)
{
    Sim& s = sim();
    // The simulated descriptors are real /dev/null descriptors and are closed here; assigning a
    // fresh Sim then drops devices, counters and the power state.
    for (auto& [fd, f] : s.fds)
        ::close(fd);
    s = Sim{};
}

int gw_mtd_sim_add(const char* path, const gw_mtd_sim_geometry* g)
{
    if (path == nullptr || g == nullptr)
        return refuse(EINVAL, "no path or no geometry");
    // Size must be whole blocks and blocks whole pages: 0x20000 in blocks of 0x4000 with pages of
    // 0x800 passes.
    if (g->erasesize == 0 || g->writesize == 0 || g->size == 0 || g->size % g->erasesize ||
        g->erasesize % g->writesize)
        return refuse(EINVAL, "%s: a geometry of %#x bytes in blocks of %#x, pages of %#x", path, g->size,
                      g->erasesize, g->writesize);
    // The cells are one array of this process: a 32-bit one holds none of
    // 2 GiB or more (its sizes are signed), every size a geometry names.
    constexpr bool narrow = sizeof(void*) < 8;
    if (narrow && g->size > uint32_t{0x7fffffff})
        return refuse(EFBIG, "%s: %#x bytes are more than this process can address", path, g->size);
    // Building the std::string key and the map node can throw; any such exception becomes ENOMEM.
    try {
        if (find(path))
            return refuse(EEXIST, "%s: already simulated", path);
        auto d = std::make_unique<Device>();
        d->geo = *g;
        if (!d->cells.take(g->size, 0xFF))
            return refuse(ENOMEM, "%s: no memory for %#x bytes", path, g->size);
        unsigned n = d->blocks();
        d->faults.assign(n, 0);
        d->erases.assign(n, 0);
        d->writes.assign(n, 0);
        d->reads.assign(n, 0);
        d->bad.assign(n, false);
        sim().devices[path] = std::move(d);
        return 0;
    } catch (const std::exception&) {
        return refuse(ENOMEM, "%s: no memory for %#x bytes", path, g->size);
    }
}

int gw_mtd_sim_add_file(const char* path, const void* data, size_t len)
try {
    // These refusals return -1 with no errno or message; data may be null only when len is 0.
    if (path == nullptr || (data == nullptr && len) || find(path))
        return -1;
    auto d = std::make_unique<Device>();
    d->kind = Kind::file;
    d->geo.read_only = 1;
    if (!d->cells.take(len, 0, static_cast<const uint8_t*>(data)))
        return refuse(ENOMEM, "%s: no memory for %zu bytes", path, len);
    sim().devices[path] = std::move(d);
    return 0;
} catch (const std::exception&) {
    return refuse(ENOMEM, "%s: no memory for %zu bytes", path, len);
}

int gw_mtd_sim_add_passthrough(const char* path)
try {
    if (path == nullptr || find(path))
        return -1;
    auto d = std::make_unique<Device>();
    // A passthrough has no cells, so gw_mtd_sim_data returns null for it.
    d->kind = Kind::passthrough;
    sim().devices[path] = std::move(d);
    return 0;
} catch (const std::exception&) {
    return fail(ENOMEM);
}

int gw_mtd_sim_remove(const char* path)
{
    Device* d = find(path);
    if (d == nullptr)
        return -1;
    // Removal is refused while any descriptor still refers to the device.
    for (auto& [fd, f] : sim().fds)
        if (f.dev == d)
            return -1;  // still open
    sim().devices.erase(sim().devices.find(std::string_view(path)));
    return 0;
}

uint8_t* gw_mtd_sim_data(const char* path, size_t* size)
{
    Device* d = find(path);
    if (d == nullptr || d->kind == Kind::passthrough)
        return nullptr;
    if (size)
        *size = d->cells.size();
    // Writing through this pointer bypasses the power cut, the faults and the counters.
    return d->cells.data();
}

int gw_mtd_sim_get_geometry(const char* path, gw_mtd_sim_geometry* g)
{
    Device* d = find(path);
    if (d == nullptr || d->kind != Kind::mtd || g == nullptr)
        return -1;
    *g = d->geo;
    return 0;
}

static Device* find_block(const char* path, unsigned block)
{
    Device* d = find(path);
    // Only mtd devices with an in-range block match, so the counters below read 0 for anything
    // else.
    return d && d->kind == Kind::mtd && block < d->blocks() ? d : nullptr;
}

int gw_mtd_sim_set_bad(const char* path, unsigned block, int bad)
{
    Device* d = find_block(path, block);
    if (d == nullptr)
        return -1;
    d->bad[block] = bad != 0;
    return 0;
}

int gw_mtd_sim_set_faults(const char* path, unsigned block, unsigned faults)
{
    Device* d = find_block(path, block);
    if (d == nullptr)
        return -1;
    d->faults[block] = faults;
    return 0;
}

int gw_mtd_sim_set_read_only(const char* path, int read_only)
{
    Device* d = find(path);
    if (d == nullptr || d->kind != Kind::mtd)
        return -1;
    // open checks this flag, so it affects later opens only; descriptors already open for writing
    // keep writing, since do_write checks their open flags.
    d->geo.read_only = read_only != 0;
    return 0;
}

void gw_mtd_sim_power_cut_after(long n)
{
    // Also restarts the count gw_mtd_sim_mutations reports.
    sim().cut_after = n;
    sim().cut = false;
    sim().mutations = 0;
}

int gw_mtd_sim_power_is_cut(void) { return sim().cut; }

// The store takes one power step; a half-done step (0) counts as failure too, so the store is left
// out whole.
int gw_mtd_sim_power_store(void) { return power_step() == 1 ? 0 : -1; }

void gw_mtd_sim_power_restore(void)
{
    // The mutation count is kept; only the cut is lifted and disarmed.
    sim().cut_after = -1;
    sim().cut = false;
}

unsigned long gw_mtd_sim_mutations(void) { return sim().mutations; }
unsigned long gw_mtd_sim_calls(void) { return sim().calls; }
int gw_mtd_sim_open_fds(void) { return static_cast<int>(sim().fds.size()); }

unsigned gw_mtd_sim_erase_count(const char* path, unsigned block)
{
    Device* d = find_block(path, block);
    return d ? d->erases[block] : 0;
}

unsigned gw_mtd_sim_write_count(const char* path, unsigned block)
{
    Device* d = find_block(path, block);
    return d ? d->writes[block] : 0;
}

unsigned gw_mtd_sim_read_count(const char* path, unsigned block)
{
    Device* d = find_block(path, block);
    return d ? d->reads[block] : 0;
}

unsigned gw_mtd_sim_badquery_count(const char* path)
{
    Device* d = find(path);
    return d ? d->badqueries : 0;
}

int gw_mtd_sim_open(const char* path, int flags)
{
    Device* d = find(path);
    // Passthrough opens go to the real open before any call is counted.
    if (d && d->kind == Kind::passthrough)
        return ::open(path, flags | O_CLOEXEC);
    // Calls are counted for every non-null path, including opens that end in ENOENT.
    if (path)
        ++sim().calls;
    if (d == nullptr)
        return fail(ENOENT);
    if ((flags & O_ACCMODE) != O_RDONLY && d->geo.read_only)
        return fail(EACCES);
    // A real descriptor number, so a stray close or double close shows.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    try {
        // Keyed by the real descriptor number, which the kernel keeps unique while it is open.
        sim().fds[fd] = OpenFile{d, flags};
    } catch (const std::exception&) {
        ::close(fd);
        return fail(ENOMEM);
    }
    return fd;
}

int gw_mtd_sim_close(int fd)
{
    // Descriptors the simulator does not know go to the real calls unchanged.
    if (find_fd(fd) == nullptr)
        return ::close(fd);
    ++sim().calls;
    // The entry is erased before the real close, so the kernel cannot hand out the same number
    // while it is still mapped.
    sim().fds.erase(fd);
    return ::close(fd);
}

ssize_t gw_mtd_sim_read(int fd, void* buf, size_t count)
{
    OpenFile* f = find_fd(fd);
    if (f == nullptr)
        return ::read(fd, buf, count);
    ++sim().calls;
    // A null buffer is allowed only with a zero count.
    if (buf == nullptr && count)
        return fail(EFAULT);
    return do_read(*f, static_cast<uint8_t*>(buf), count);
}

ssize_t gw_mtd_sim_write(int fd, const void* buf, size_t count)
{
    OpenFile* f = find_fd(fd);
    if (f == nullptr)
        return ::write(fd, buf, count);
    ++sim().calls;
    if (buf == nullptr && count)
        return fail(EFAULT);
    return do_write(*f, static_cast<const uint8_t*>(buf), count);
}

int64_t gw_mtd_sim_lseek(int fd, int64_t offset, int whence)
{
    OpenFile* f = find_fd(fd);
    if (f == nullptr)
        return ::lseek64(fd, offset, whence);
    ++sim().calls;
    Device& d = *f->dev;
    int64_t size = d.kind == Kind::mtd ? d.geo.size : static_cast<int64_t>(d.cells.size());
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                 : whence == SEEK_END ? size : -1;
    if (base < 0)
        return fail(EINVAL);
    int64_t to = base + offset;
    // Seeking exactly to the end is allowed; anything past it, or before 0, gives EINVAL.
    if (to < 0 || to > size)
        return fail(EINVAL);
    // A seek landing in a block with the seek fault ends one byte further: 0x4000 into a faulted
    // block 1 gives 0x4001.
    if (d.kind == Kind::mtd && to < size &&
        (d.faults[static_cast<uint64_t>(to) / d.geo.erasesize] & GW_MTD_SIM_FAULT_SEEK))
        to += 1;
    f->pos = static_cast<uint64_t>(to);
    return to;
}

int gw_mtd_sim_ioctl(int fd, unsigned long request, void* arg)
{
    OpenFile* f = find_fd(fd);
    if (f == nullptr)
        return ::ioctl(fd, request, arg);
    ++sim().calls;
    return do_ioctl(*f, request, arg);
}

}  // extern "C"

#endif  // GW_MTD_SIM
