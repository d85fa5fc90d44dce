// Password hashing and authentication against the image. Compiled into the
// account library and into the account plug-in.
#include <acctsvc/acctsvc.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t hashSize = ACCTSVC_TEXT_SIZE;

bool hexDigest(const void* data, size_t size, const EVP_MD* md, char* hashed)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_Digest(data, size, digest, &length, md, nullptr) != 1 || length * 2 >= hashSize)
        return false;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; i++) {
        hashed[2 * i] = hex[digest[i] >> 4];
        hashed[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    hashed[2 * length] = '\0';
    return true;
}

// SHA-256 of "salt|password", the text cut to 127 characters. A salt
// longer than the 64 characters every generated salt has would push the
// password out of the hashed text, so that any password matched.
bool acctsvc_hashSSHA256Password(const char* password, const char* salt, char* hashed)
{
    if (!password || !salt || std::strlen(salt) > ACCTSVC_SALT_LENGTH)
        return false;
    char text[128];
    int n = std::snprintf(text, sizeof text, "%s|%s", salt, password);
    if (n < 0)
        return false;
    char out[hashSize];
    if (!hexDigest(text, std::strlen(text), EVP_sha256(), out))
        return false;
    std::memcpy(hashed, out, hashSize);
    return true;
}

// MD5 of the password's first 63 characters; there is no salt.
bool acctsvc_hashMD5Password(const char* password, const char* /*salt*/, char* hashed)
{
    if (!password)
        return false;
    char text[64];
    std::snprintf(text, sizeof text, "%s", password);
    char out[hashSize];
    if (!hexDigest(text, std::strlen(text), EVP_md5(), out))
        return false;
    std::memcpy(hashed, out, hashSize);
    return true;
}

// A field of a record from a file: at most 64 characters, whatever the file held.
void boundedCopy(char* dst, const char* src)
{
    std::memcpy(dst, src, ACCTSVC_TEXT_SIZE - 1);
    dst[ACCTSVC_TEXT_SIZE - 1] = '\0';
}

bool sameHash(const char* computed, const char* stored)
{
    size_t a = std::strlen(computed);
    return a == std::strlen(stored) && CRYPTO_memcmp(computed, stored, a) == 0;
}

// What an unknown user costs: the hash of a real SSHA256 user.
void dummyHash(const char* password)
{
    static const char salt[] = "0000000000000000000000000000000000000000000000000000000000000000";
    char hashed[hashSize];
    acctsvc_hashSSHA256Password(password, salt, hashed);
}

} // namespace

extern "C" bool acctsvc_hashPassword(const char* type, const char* password, const char* salt, char* hashed)
{
    if (!type || !hashed)
        return false;
    if (std::strcmp(type, "SSHA256") == 0)
        return acctsvc_hashSSHA256Password(password, salt, hashed);
    if (std::strcmp(type, "MD5") == 0)
        return acctsvc_hashMD5Password(password, salt, hashed);
    return false;
}

extern "C" const acctsvc_user_t* acctsvc_authenticate(const char* username, const char* password)
{
    acctsvc_checkChanges();
    if (int error = acctsvc_getLastError()) {
        errno = error;
        return nullptr;
    }
    if (!username || !*username || !password || !*password) {
        errno = EINVAL;
        return nullptr;
    }
    int saved = errno;
    const acctsvc_user_t* user = acctsvc_userFindByName(username);
    const acctsvc_user_t* result = nullptr;
    char salt[ACCTSVC_TEXT_SIZE];
    char stored[ACCTSVC_TEXT_SIZE];
    char hashed[hashSize];
    bool hashedOk = false;
    if (user) {
        boundedCopy(salt, user->salt);
        boundedCopy(stored, user->password);
        if (user->passwordType == ACCTSVC_PASSWD_SSHA256)
            hashedOk = acctsvc_hashSSHA256Password(password, salt, hashed);
        else if (user->passwordType == ACCTSVC_PASSWD_MD5)
            hashedOk = acctsvc_hashMD5Password(password, salt, hashed);
        else
            dummyHash(password);
    } else {
        dummyHash(password);
    }
    if (hashedOk && sameHash(hashed, stored))
        result = user;
    errno = saved;
    return result;
}
