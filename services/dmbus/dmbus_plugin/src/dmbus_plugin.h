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

#endif
