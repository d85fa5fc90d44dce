// The router's copy of the C++ runtime without the demangler: the only
// caller is the message std::terminate prints, which then names the
// exception's type in its mangled form. The link sends every call here
// (--wrap), so the 40 KB of demangler never reach the program.
#include <cstddef>

extern "C" char* __wrap___cxa_demangle(const char*, char*, std::size_t*, int* status)
{
    if (status)
        *status = -2; // "not a name this demangler reads": the caller prints it as is
    return nullptr;
}
