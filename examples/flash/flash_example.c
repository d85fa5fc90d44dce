/* How a gateway program uses the flash library: information fields, a
 * verified firmware upgrade, the boot bank and the splash screen, and what a
 * power cut in the middle of a write leaves. It runs on a simulated gateway
 * (sim_gateway.h); the calls into the library are those a program on the
 * device makes. The library's failure lines go to standard error. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fw_env.h"
#include "gw_mw_api_boot.h"
#include "gw_mw_api_rip.h"
#include "gw_mw_api_upgrade.h"
#include "gw_rip_def.h"
#include "sim_gateway.h"

static uint16_t field(const char* key)
{
    uint16_t id = 0;
    if (GW_RIP_get_field_id(key, &id) != 0)
        exit(1);
    return id;
}

/* A text field, or "(error N)". */
static const char* text_field(const char* key)
{
    static char buf[80];
    char value[64];
    uint32_t len = sizeof value;
    int rc = gw_mw_api_rip_read(field(key), value, &len);
    if (rc != 0)
        snprintf(buf, sizeof buf, "(error %d)", rc);
    else
        snprintf(buf, sizeof buf, "%.*s", (int)len, value);
    return buf;
}

/* A copy of a bootloader variable: the library's text lasts only until the
 * next environment call. */
static const char* env(const char* name)
{
    static char buf[4][64];
    static int next;
    char* out = buf[next++ % 4];
    const char* v = fw_getenv(name);
    snprintf(out, sizeof buf[0], "%s", v ? v : "(unset)");
    return out;
}

/* The program starts again after the power came back (or not). */
static int restart(void)
{
    int was_cut = sim_gateway_restart();
    gw_mw_api_rip_init();
    return was_cut;
}

static void fields(void)
{
    uint8_t mac[6];
    uint32_t mac_nb = 0, len = sizeof mac;
    int rc;

    printf("== Information fields (first use: defaults, bootloader environment, board table)\n");
    if ((rc = gw_mw_api_rip_init()) != 0) {
        printf("  gw_mw_api_rip_init: %d\n", rc);
        exit(1);
    }
    printf("  serial_number     %s\n", text_field("serial_number"));
    gw_mw_api_rip_read(field("mac_base"), mac, &len);
    len = sizeof mac_nb;
    gw_mw_api_rip_read(field("mac_nb"), &mac_nb, &len);
    printf("  mac_base          %02x:%02x:%02x:%02x:%02x:%02x, %u addresses\n", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5], mac_nb);
    printf("  model_name        %s\n", text_field("model_name"));
    printf("  hardware_version  %s\n", text_field("hardware_version"));

    /* Read-only fields are for the factory: a write is refused, a patch
     * rewrites the read-only record and the bootloader's copy. */
    rc = gw_mw_api_rip_write(field("serial_number"), "SN-EX-0002", 10);
    printf("  write serial_number \"SN-EX-0002\": %d (read-only field)\n", rc);
    rc = gw_mw_api_rip_patch(field("serial_number"), "SN-EX-0002", 10);
    printf("  patch serial_number \"SN-EX-0002\": %d; bootloader gw_serial_number=%s\n", rc,
           env("gw_serial_number"));
    rc = gw_mw_api_rip_write(field("use_date"), "2026-03-01", 10);
    printf("  write use_date \"2026-03-01\": %d; read back \"%s\"\n", rc, text_field("use_date"));
}

static const char* bank_version(int image_type)
{
    static char v[2][17];
    char* out = v[image_type - 1];
    int rc = gw_mw_api_upgrade_get_partition_info(image_type, out);
    if (rc != 0)
        snprintf(out, 17, "(0x%x)", (unsigned)rc);
    return out;
}

static void upgrade(void)
{
    size_t len;
    const void* image = sim_gateway_firmware(&len);
    /* The library checks and flashes from the same memory: hand it a
     * private copy, as a downloaded image would be. */
    uint8_t* copy = malloc(len);
    int rc;

    printf("\n== Firmware upgrade (the bank that is not running)\n");
    if (copy == NULL)
        exit(1);
    memcpy(copy, image, len);
    printf("  image of %zu bytes fits the update bank: %s\n", len,
           gw_mw_api_upgrade_image_would_fit(copy, (int)len) == 1 ? "yes" : "no");
    rc = gw_mw_api_upgrade_write_image(copy, (int)len);
    printf("  write_image: %d; image type 1 (running) %s, image type 2 (update bank) %s\n", rc, bank_version(1),
           bank_version(2));

    copy[len - 1000] ^= 0x01;
    rc = gw_mw_api_upgrade_write_image(copy, (int)len);
    printf("  the same image with one bit flipped: 0x%x (refused before anything is erased)\n", (unsigned)rc);
    printf("  update bank still holds %s\n", bank_version(2));
    free(copy);
}

static void boot_bank(void)
{
    int bank = 0, mode = 0, rc;

    printf("\n== Boot bank\n");
    gw_mw_api_boot_init();
    gw_mw_api_boot_getinitialmode(&bank);
    gw_mw_api_boot_getmode(&mode);
    printf("  requested bank %d (gw_requested_boot), mode %d\n", bank, mode);
    rc = gw_mw_api_boot_setmode(2);
    gw_mw_api_boot_getmode(&mode);
    printf("  setmode(2): %d; mode on flash now %d: the update bank starts next\n", rc, mode);
}

static void splash_screen(void)
{
    size_t len;
    const void* image = sim_gateway_splash(&len);
    char version[33] = "";
    int rc, splash = -1;

    printf("\n== Splash screen\n");
    rc = gw_mw_api_upgrade_write_splash(0, image, (int)len);
    gw_mw_api_upgrade_get_splash_info(0, version);
    printf("  write_splash(0) of %zu bytes: %d; /dev/mtd_splash1 holds %s\n", len, rc, version);
    rc = gw_mw_api_boot_setsplash(1);
    gw_mw_api_boot_getsplash(&splash);
    printf("  setsplash(1): %d; splash %d in use\n", rc, splash);
    rc = gw_mw_api_upgrade_write_splash(0, image, (int)len);
    printf("  write_splash(0) again: 0x%x (the splash in use is not rewritten)\n", (unsigned)rc);
}

static void power_cut(void)
{
    const uint16_t use_date = field("use_date");
    long n;
    int rc;

    printf("\n== Power cut while writing use_date \"2026-04-01\" over \"2026-03-01\"\n");
    for (n = 0;; ++n) {
        gw_mw_api_rip_write(use_date, "2026-03-01", 10);
        sim_gateway_power_cut_after(n);
        rc = gw_mw_api_rip_write(use_date, "2026-04-01", 10);
        if (!restart()) {
            printf("  no cut (%ld flash operations): the call gave %d, after restart \"%s\"\n", n, rc,
                   text_field("use_date"));
            break;
        }
        printf("  power gone after %ld flash operations: the call gave %d, after restart \"%s\"\n", n, rc,
               text_field("use_date"));
    }

    /* A patch of a read-only field sets a marker in the environment, then
     * writes an erase and a write to each of the 4 blocks of the read-only
     * partition, then the three variables: the power goes after the record
     * and before the environment. */
    printf("\n== Power cut while patching serial_number \"SN-EX-0003\", after the record\n");
    sim_gateway_power_cut_after(1 + 4 * 2);
    rc = gw_mw_api_rip_patch(field("serial_number"), "SN-EX-0003", 10);
    printf("  patch: %d; bootloader gw_serial_number=%s, gw_rip_env_pending=%s\n", rc, env("gw_serial_number"),
           env("gw_rip_env_pending"));
    restart();
    printf("  after restart: serial_number %s", text_field("serial_number"));
    printf(", bootloader gw_serial_number=%s, gw_rip_env_pending=%s\n", env("gw_serial_number"),
           env("gw_rip_env_pending"));
}

int main(void)
{
    /* Failure lines on standard error stay in order with these lines. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (sim_gateway_start() != 0) {
        fprintf(stderr, "flash_example: the simulated gateway could not be set up\n");
        sim_gateway_stop();
        return 1;
    }
    fields();
    upgrade();
    boot_bank();
    splash_screen();
    power_cut();
    sim_gateway_stop();
    return 0;
}
