/*
 * Reads and writes bootloader environment variables through libuboot. Each call opens a fresh
 * context with Env, from the configured path or the simulator override, and closes it when the
 * call returns. The fw_getenv result is kept in last_value and freed at the start of the next get
 * or set. Names must be non-empty, free of control characters and without '='. Values must be free
 * of control characters. In simulator builds a store is skipped when power is cut.
 */
#include "fw_env.h"

#include <stddef.h>
#include <stdint.h>
#include <libuboot.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef GW_MTD_SIM
#include "gw_mtd_sim.h"
#endif

namespace {

// Storage behind the pointer fw_getenv hands out.
char* last_value = nullptr;

#ifdef GW_MTD_SIM
// Empty means the built-in configuration is used.
std::string config_override;
#endif

// The environment lives on flash too: in simulator builds a power cut stops
// its stores like any other write.
bool power_for_store()
{
#ifdef GW_MTD_SIM
    // A nonzero result means the simulated power is cut, so the store fails.
    return gw_mtd_sim_power_store() == 0;
#else
    return true;
#endif
}

const char* config_path()
{
#ifdef GW_MTD_SIM
    if (!config_override.empty())
        return config_override.c_str();
#endif
    return GW_FW_ENV_CONFIG;
}

void forget_value()
{
    std::free(last_value);
    last_value = nullptr;
}

// One open environment for the length of a call; nothing is cached between
// calls, the bootloader and other processes may change it meanwhile.
class Env {
public:
    // If initialization fails, ctx_ stays null and the destructor does nothing. If reading or
    // opening fails, the context exists but open_ stays false, so the destructor exits without
    // closing.
    Env()
    {
        if (libuboot_initialize(&ctx_, nullptr) < 0) {
            ctx_ = nullptr;
            return;
        }
        if (libuboot_read_config(ctx_, config_path()) < 0 || libuboot_open(ctx_) < 0)
            return;
        open_ = true;
    }
    ~Env()
    {
        if (ctx_ == nullptr)
            return;
        if (open_)
            libuboot_close(ctx_);
        libuboot_exit(ctx_);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // Null unless fully opened, so callers need only one check.
    uboot_ctx* get() const { return open_ ? ctx_ : nullptr; }

private:
    uboot_ctx* ctx_ = nullptr;
    bool open_ = false;
};

bool has_control(const char* s)
{
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // This catches newline and the other C0 codes below 0x20, plus DEL.
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

bool valid_name(const char* name)
{
    // For example, "" and "a=b" are refused.
    return *name != '\0' && !has_control(name) && std::string_view(name).find('=') == std::string_view::npos;
}

}  // namespace

char* fw_getenv(const char* name)
{
    // The earlier pointer is freed even if this call then fails.
    forget_value();
    if (name == nullptr || !valid_name(name))
        return nullptr;
    Env env;
    if (env.get() == nullptr)
        return nullptr;
    last_value = libuboot_get_env(env.get(), name);
    return last_value;
}

int fw_setenv(const char* name, const char* value)
{
    forget_value();
    if (name == nullptr || value == nullptr)
        return -1;
    if (!valid_name(name) || has_control(value)) {
        std::fprintf(stderr, "ERROR : %s,%d, Refused to set %s: control character or bad name.\n", __func__,
                     __LINE__, has_control(name) ? "variable" : name);
        return -1;
    }
    Env env;
    if (env.get() == nullptr)
        return -1;
    // The set changes only the open context; the store then writes it to flash, after the power
    // check.
    if (libuboot_set_env(env.get(), name, value) < 0 || !power_for_store())
        return -1;
    return libuboot_env_store(env.get()) < 0 ? -1 : 0;
}

#ifdef GW_MTD_SIM
void fw_env_set_config_path(const char* path)
{
    config_override = path ? path : "";
}
#endif
