// Salts: 64 characters of "1234567890abcdef" from a source of random bytes.
#ifndef ACCTSVC_PLUGIN_SALT_SOURCE_H
#define ACCTSVC_PLUGIN_SALT_SOURCE_H

#include <cstdint>

namespace account {

// Each byte's low four bits pick the character: 0 gives '1', 9 gives '0',
// 10 to 15 give 'a' to 'f'.
void saltFromBytes(const uint8_t bytes[64], char salt[65]);
// Reads the 64 bytes from source (the device's /dev/urandom); false, with
// an ERROR line, when it cannot be opened or gives fewer bytes.
bool saltFrom(const char* source, char salt[65]);

} // namespace account

#endif
