/* A C program that only waits: the private memory any glibc process has
 * on this machine, the floor under every other figure. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    puts("READY");
    fflush(stdout);
    for (;;)
        pause();
}
