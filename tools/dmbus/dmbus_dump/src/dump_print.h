#ifndef DMBUS_DUMP_PRINT_H
#define DMBUS_DUMP_PRINT_H

/* Printing of reply objects and notifications on standard output, in the
 * simple or the decorated form (appconfig.app_attributes). */

#include <dmbus/dm/dm.h>

void dump_object(object_t* obj);
void dump_parameter(parameter_t* param);
void dump_notification(notification_t* notification);

/* The description of a notification type. */
const char* notification_description(uint32_t type);

#endif
