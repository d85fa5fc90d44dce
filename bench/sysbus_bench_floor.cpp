// A C++ program that only waits, linked like the router (the C++ runtime
// inside, glibc shared): its private memory is the floor under the router's.
#include <unistd.h>

#include <cstdio>
#include <string>

int main()
{
    std::string ready("READY");
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    for (;;)
        pause();
}
