#ifndef DMBUS_PLUGIN_DMBUS_PLUGIN_H
#define DMBUS_PLUGIN_DMBUS_PLUGIN_H

#include <dmbus/dmbus.h>

/* The host's record: a dynamic symbol of the program, so that plug-ins can
 * read it; the only one the program exports. */
extern "C" {
extern plugin_config_t appconfig;
}

/* Change-setting notifications: trace levels of the host. */
void dmbus_plugin_changeSetting(dmbus_t* dmbus, peer_info_t* from, notification_t* notification);

/* The system bus's verdict on our announcement (at start, after it came
 * back, after a load made objects): each of our objects refused is traced. */
void dmbus_plugin_refused(dmbus_t* dmbus, peer_info_t* from, notification_t* notification);

typedef enum announce_result {
    announce_done,    /* sent; what the system bus refused, if anything, is said */
    announce_refused, /* the system bus refused every object: the start fails */
    announce_failed,  /* no notification: the start fails without the failure message */
} announce_result;

/* The application-started notification, sent with no peer; with a system
 * bus and objects, waits for its verdict (or *exitFlag). */
announce_result dmbus_plugin_announce(const bool* exitFlag);

#endif
