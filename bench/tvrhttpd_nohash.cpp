// tvrhttpd with its MD5 left out: the upload benchmark's library-only
// server. These empty calls are linked before the library that holds the
// real ones, so every other step of an upload (the multipart reader, each
// file part stored under a temporary name, then named) is tvrhttpd's own.
#include <gw_md5.h>

extern "C" {

void MD5Init(MD5_CTX*) {}
void MD5Update(MD5_CTX*, const unsigned char*, unsigned int) {}
void MD5Final(MD5_CTX*) {}

}
