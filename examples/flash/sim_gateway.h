/* The gateway this example runs on, simulated: its MTD partitions, its
 * bootloader environment, the running system's /gw.hdr, the board table, the
 * images a download would deliver, and the power switch. A program on a real
 * gateway has none of this; everything else in flash_example.c is what it
 * would write. */
#ifndef SIM_GATEWAY_H
#define SIM_GATEWAY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A gateway fresh from the factory: blank information partitions, boot
 * options choosing bank 1 and no splash, fw-1.0.0 running. 0 or -1. */
int sim_gateway_start(void);
/* Removes the bootloader environment's files. */
void sim_gateway_stop(void);

/* A firmware image for this board (version fw-2.0.0), and a splash screen. */
const void* sim_gateway_firmware(size_t* len);
const void* sim_gateway_splash(size_t* len);

/* The power goes after n more erases or writes (the environment's stores
 * included). sim_gateway_restart() brings it back and starts the program
 * afresh: every context of the flash library is forgotten, flash and
 * environment keep what reached them. It returns 1 when the power had gone,
 * 0 when the cut never came. */
void sim_gateway_power_cut_after(long n);
int sim_gateway_restart(void);

#ifdef __cplusplus
}
#endif

#endif
