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

// An unknown user is checked against this record: the same copies, hash
// and comparison as a real SSHA256 user, so the work tells nothing.
const acctsvc_user_t& dummyUser()
{
    static const acctsvc_user_t dummy = [] {
        acctsvc_user_t u{};
        u.passwordType = ACCTSVC_PASSWD_SSHA256;
        std::snprintf(u.salt, sizeof u.salt, "%s", "5f2b9c0d1e8a7364b5c2d9e0f1a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0");
        std::snprintf(u.password, sizeof u.password, "%s",
                      "0000000000000000000000000000000000000000000000000000000000000000");
        return u;
    }();
    return dummy;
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
    const acctsvc_user_t& record = user ? *user : dummyUser();
    char salt[ACCTSVC_TEXT_SIZE];
    char stored[ACCTSVC_TEXT_SIZE];
    char hashed[hashSize] = "";
    boundedCopy(salt, record.salt);
    boundedCopy(stored, record.password);
    bool hashedOk = false;
    if (record.passwordType == ACCTSVC_PASSWD_MD5)
        hashedOk = acctsvc_hashMD5Password(password, salt, hashed);
    else
        hashedOk = acctsvc_hashSSHA256Password(password, salt, hashed) &&
                   record.passwordType == ACCTSVC_PASSWD_SSHA256;
    const acctsvc_user_t* result = hashedOk && sameHash(hashed, stored) && user ? user : nullptr;
    errno = saved;
    return result;
}
