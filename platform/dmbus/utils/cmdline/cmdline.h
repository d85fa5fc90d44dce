#ifndef DMBUS_UTILS_CMDLINE_H
#define DMBUS_UTILS_CMDLINE_H

/* Checks of command-line values that every program of the bus shares, so
 * that "99999" is refused as a port by all of them alike. Internal to the
 * programs: not part of any installed library. */

#include <stddef.h>
#include <stdint.h>

/* A whole decimal number from min to max: optional sign, digits, nothing
 * else (no blanks, no "12abc", no empty text). */
bool cmdline_number(const char* text, long long min, long long max, long long* out);

/* A TCP port as a number from 1 (0 when zeroPicksOne: the kernel picks
 * one) to 65535. */
bool cmdline_port(const char* text, bool zeroPicksOne, uint16_t* out);

/* An address to listen on or connect to: a numeric IPv4 or IPv6 address,
 * or a host name that resolves. Text of digits and dots alone must be a
 * numeric address ("999.1.1.1" is no name to look up). */
bool cmdline_address(const char* text);

/* The path names an existing directory. */
bool cmdline_directory(const char* path);
/* The directory that would hold the file named by path exists (a socket
 * or a file yet to be made). */
bool cmdline_parentDirectory(const char* path);

/* The one line a bad value gets, on standard error:
 * "<program>: invalid value '<value>' for <option>: <expected>", control
 * characters of the value escaped. */
void cmdline_badValue(const char* program, const char* option, const char* value, const char* expected);

/* Text as a terminal may show it and a script read it, given to put in
 * runs: control characters (C0, DEL and C1) and bytes that are no part of
 * a valid UTF-8 character become "\n", "\r" or "\xHH" (upper case); a
 * tab and every other character pass unchanged. A line end would forge a
 * line of its own, an escape sequence drive the terminal. NULL shows as
 * nothing. Every program and tool shows bus text this one way. */
void cmdline_showText(const char* text, void (*put)(const char* bytes, size_t length, void* arg), void* arg);

/* A line of its own on standard error: "<program>: <text>", its text
 * shown as cmdline_showText shows it. */
void cmdline_complain(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
