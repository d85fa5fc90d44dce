#ifndef DMBUS_SL_SL_H
#define DMBUS_SL_SL_H

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/timer.h>

#endif
