// The debounced save: every change restarts the timer; its expiry writes the
// configuration and the password image.
#include "acctsvc.h"

#include <acctsvc/acctsvc.h>

#include <sys/stat.h>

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

bool acctsvc_saveNow(void)
{
    acctsvc.savePending = false;
    bool ok = true;
    TRACE_INFO("saving datamodel into %s", ACCTSVC_CONFIG_FILE);
    if (!datamodel_save(object_parent(acctsvc.users), DATAMODEL_SAVE_ALL_DEPTHS, ACCTSVC_CONFIG_FILE,
                        DATAMODEL_SAVE_CONFIGURATION)) {
        // The framework's reason (the limit, or the call that failed and
        // its errno) says more than the error code's text.
        const char* why = datamodel_saveError(acctsvc.dm);
        TRACE_ERROR("unable to save configuration to %s: %s", ACCTSVC_CONFIG_FILE,
                    why ? why : error_string(dmbus_error));
        ok = false;
    } else if (chmod(ACCTSVC_CONFIG_FILE, 0600) != 0) {
        TRACE_ERROR("error changing mode of configuration file %s: %m", ACCTSVC_CONFIG_FILE);
        ok = false;
    }
    if (!rewritePasswdFile())
        ok = false;
    return ok;
}

// A failed save is tried again: otherwise nothing would write it before the next change.
extern "C" void timerRewrite(dmbus_timer_t* timer, void* userdata)
{
    if (!acctsvc_saveNow()) {
        acctsvc.savePending = true;
        dmbus_timer_start(acctsvc.rewriteTimer, ACCTSVC_SAVE_RETRY);
    }
}
