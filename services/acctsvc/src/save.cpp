// The debounced save: every change restarts the timer; its expiry writes the
// configuration and the password image.
#include "acctsvc.h"

#include <acctsvc/acctsvc.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" bool datamodelNotified(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* notification)
{
    acctsvc_membershipChanged();
    if (acctsvc.doNotRewrite)
        return true;
    TRACE_INFO("preparing to rewrite passwd file");
    acctsvc.savePending = true;
    dmbus_timer_start(acctsvc.rewriteTimer, ACCTSVC_SAVE_DELAY);
    return true;
}

bool acctsvc_saveNow(char* why, size_t size)
{
    acctsvc.savePending = false;
    std::string failed;
    TRACE_INFO("saving datamodel into %s", ACCTSVC_CONFIG_FILE);
    if (!datamodel_save(object_parent(acctsvc.users), DATAMODEL_SAVE_ALL_DEPTHS, ACCTSVC_CONFIG_FILE,
                        DATAMODEL_SAVE_CONFIGURATION)) {
        // The framework's reason (the limit, or the call that failed and
        // its errno) says more than the error code's text.
        const char* reason = datamodel_saveError(acctsvc.dm);
        TRACE_ERROR("unable to save configuration to %s: %s", ACCTSVC_CONFIG_FILE,
                    reason ? reason : error_string(dmbus_error));
        failed = std::string(ACCTSVC_CONFIG_FILE) + ": " + (reason ? reason : error_string(dmbus_error));
    } else if (chmod(ACCTSVC_CONFIG_FILE, 0600) != 0) {
        TRACE_ERROR("error changing mode of configuration file %s: %m", ACCTSVC_CONFIG_FILE);
        failed = std::string(ACCTSVC_CONFIG_FILE) + ": cannot change its mode: " + std::strerror(errno);
    }
    if (!rewritePasswdFile()) {
        int error = errno;
        failed += (failed.empty() ? "" : "; ") + std::string(ACCTSVC_IMAGE_PATH) + ": " + std::strerror(error);
    }
    if (why && size > 0)
        std::snprintf(why, size, "%s", failed.c_str());
    return failed.empty();
}

// A failed save is tried again: otherwise nothing would write it before the next change.
extern "C" void timerRewrite(dmbus_timer_t* timer, void* userdata)
{
    if (!acctsvc_saveNow(nullptr, 0)) {
        acctsvc.savePending = true;
        dmbus_timer_start(acctsvc.rewriteTimer, ACCTSVC_SAVE_RETRY);
    }
}
