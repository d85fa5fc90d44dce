#ifndef DMBUS_DUMP_HANDLERS_H
#define DMBUS_DUMP_HANDLERS_H

/* The handlers the tool gives the framework. */

#include <dmbus/dmbus.h>

bool notification_received(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
bool request_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
void request_canceled(request_t* req, void* userdata);
bool session_open_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);
void session_open_canceled(request_t* req, void* userdata);
bool broadcastNotification_received(dmbus_t* dmbus, peer_info_t* from, notification_t* notification);
void signalHandler(int signo);

/* Handles the items of one reply (the body of notification_received). */
void handle_reply_items(reply_t* reply);

/* Prints the end line, the total time and the counts, then restarts the
 * counters and ends the run. */
void print_summary(void);

/* Sends the main request to its destination and prints the start line;
 * false (traced) when it cannot be sent. Set up by main. */
struct main_request_t {
    dmbus_t* dmbus;
    peer_info_t* destination;
    request_t* request;
};
extern main_request_t main_request;
/* The tool's name on its lines on stderr (set by main). */
extern const char* dump_program;
bool send_main_request(void);

#endif
