// A C++ program that only waits, linked like the router against the C and
// C++ runtimes: its private memory is the floor under the router's figure.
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
