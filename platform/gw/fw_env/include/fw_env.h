/* Bootloader environment access. */
#ifndef FW_ENV_H
#define FW_ENV_H

#include "gw_api.h"

GW_BEGIN_DECLS

/* Value of `name`, NULL when it is not set ("" when set but empty). The text
 * belongs to this module and stays valid until the next fw_getenv or
 * fw_setenv call; callers never free it. */
GW_API char* fw_getenv(const char* name);

/* Sets `name` to `value` and stores the environment. 0 or -1. A name that is
 * empty or holds '=' and a name or value that holds a control character are
 * refused: written out, they could plant another variable. */
GW_API int fw_setenv(const char* name, const char* value);

#ifdef GW_MTD_SIM
/* Test builds only: the configuration file used instead of the built-in
 * GW_FW_ENV_CONFIG; NULL goes back to it. */
GW_API void fw_env_set_config_path(const char* path);
#endif

GW_END_DECLS

#endif
