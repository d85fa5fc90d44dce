#ifndef ACCTSVC_ACCTSVC_H
#define ACCTSVC_ACCTSVC_H

/* The account library: password hashing and the password image that the
 * account plug-in publishes for the gateway's other programs.
 *
 * The image is one file of fixed size, the record acctsvc_model_t written
 * byte for byte: little-endian, natural alignment, every padding byte 0.
 * A text field of 65 bytes holds at most 64 characters followed by NUL
 * bytes; an unused entry is all zero. The plug-in writes it whole and
 * renames it into place, so a reader sees either the old or the new image.
 *
 * Not thread-safe: the records the library hands out stay valid until the
 * next acctsvc_checkChanges (which every look-up below calls) finds a new
 * image. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define ACCTSVC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define ACCTSVC_IMAGE_PATH "/tmp/dmbuspasswd"

#define ACCTSVC_MAX_USERS 16
#define ACCTSVC_MAX_GROUPS 16
#define ACCTSVC_MAX_USER_GROUPS 16
/* A text field: 64 characters and the NUL. */
#define ACCTSVC_TEXT_SIZE 65
#define ACCTSVC_SALT_LENGTH 64

/* PasswordType: "MD5" is the MD5 of the password alone, "SSHA256" the
 * SHA-256 of salt, "|" and password; the texts compare exactly. */
typedef enum acctsvc_passwordType {
    ACCTSVC_PASSWD_UNKNOWN = 0,
    ACCTSVC_PASSWD_MD5 = 1,
    ACCTSVC_PASSWD_SSHA256 = 2,
} acctsvc_passwordType_t;

/* 72 bytes. In a user's list enable is always 0. */
typedef struct acctsvc_group {
    uint32_t gid;
    bool enable;
    char name[ACCTSVC_TEXT_SIZE];
} acctsvc_group_t;

/* 1,432 bytes. passwordType holds an acctsvc_passwordType_t value in a
 * field of fixed width, whatever size the compiler gives the enum. */
typedef struct acctsvc_user {
    uint32_t uid;
    bool enable;
    char name[ACCTSVC_TEXT_SIZE];
    uint32_t passwordType;
    char password[ACCTSVC_TEXT_SIZE];
    char salt[ACCTSVC_TEXT_SIZE];
    uint8_t groupCount;
    acctsvc_group_t groups[ACCTSVC_MAX_USER_GROUPS + 1]; /* the 17th is always zero */
} acctsvc_user_t;

/* The whole image, 24,072 bytes. */
typedef struct acctsvc_model {
    uint8_t userCount;
    acctsvc_user_t users[ACCTSVC_MAX_USERS];
    uint8_t groupCount;
    acctsvc_group_t groups[ACCTSVC_MAX_GROUPS];
} acctsvc_model_t;

#ifdef __cplusplus
#define ACCTSVC_STATIC_ASSERT static_assert
#else
#define ACCTSVC_STATIC_ASSERT _Static_assert
#endif
/* The file format: the same on the 32-bit ARM target and on x86_64. */
ACCTSVC_STATIC_ASSERT(sizeof(bool) == 1, "bool is one byte");
ACCTSVC_STATIC_ASSERT(sizeof(acctsvc_group_t) == 72, "group entry size");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_group_t, enable) == 4, "group enable");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_group_t, name) == 5, "group name");
ACCTSVC_STATIC_ASSERT(sizeof(acctsvc_user_t) == 1432, "user entry size");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, enable) == 4, "user enable");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, name) == 5, "user name");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, passwordType) == 72, "user passwordType");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, password) == 76, "user password");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, salt) == 141, "user salt");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, groupCount) == 206, "user groupCount");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_user_t, groups) == 208, "user groups");
ACCTSVC_STATIC_ASSERT(sizeof(acctsvc_model_t) == 24072, "image size");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_model_t, users) == 4, "image users");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_model_t, groupCount) == 22916, "image groupCount");
ACCTSVC_STATIC_ASSERT(offsetof(acctsvc_model_t, groups) == 22920, "image groups");
#undef ACCTSVC_STATIC_ASSERT

/* ---- the image ------------------------------------------------------------ */

/* Reads the image again when the file at ACCTSVC_IMAGE_PATH is another one
 * than last time (inode, size or times changed). An image that is not a
 * regular file, is owned by a user other than root and the caller's
 * effective user, may be written by group or others, or is not exactly
 * sizeof(acctsvc_model_t) bytes with counts within their limits is not
 * used. */
ACCTSVC_API void acctsvc_checkChanges(void);
/* 0 when the last check left a usable image, otherwise the errno value of
 * the failed read (EINVAL for an image of the wrong size or content). */
ACCTSVC_API int acctsvc_getLastError(void);
/* The user entry of that name (exact, at most 64 characters), owned by the
 * library; NULL when none or no image is usable. Reads nothing itself:
 * call acctsvc_checkChanges first. */
ACCTSVC_API const acctsvc_user_t* acctsvc_userFindByName(const char* name);
/* qsort comparators of the image's entries: by name, then by id. */
ACCTSVC_API int acctsvc_usercmp(const void* a, const void* b);
ACCTSVC_API int acctsvc_groupcmp(const void* a, const void* b);

/* Group membership as access lists mean it: true when an enabled user whose
 * uid is `uid` lists a group that the image's group list holds, enabled,
 * under the same name with gid `gid`. Brings the image up to date first.
 * The form of a data model's group resolver; data is not used. */
ACCTSVC_API bool acctsvc_groupResolver(uint32_t uid, uint32_t gid, void* data);

/* ---- hashing ---------------------------------------------------------------- */

/* Hashes password by type name into hashed (65 bytes: lower-case hex and a
 * NUL). "SSHA256": salt (at most 64 characters; longer is refused), "|" and
 * the password, the whole text cut to 127 characters; "MD5": the first 63
 * characters of the password, salt unused. Any other type, a NULL
 * argument or a too long salt: false and hashed untouched. */
ACCTSVC_API bool acctsvc_hashPassword(const char* type, const char* password, const char* salt, char* hashed);

/* Checks a user name and password against the image. The user's entry when
 * the password matches; otherwise NULL, with errno set to the library's
 * error when no image is usable and to EINVAL for a NULL or empty name or
 * password, and left as it was in every other case (unknown user, wrong
 * password, unknown password type). The entry's enable flag is not looked
 * at: what a disabled user may do is the caller's decision. An unknown
 * user costs the same hashing as a wrong password. */
ACCTSVC_API const acctsvc_user_t* acctsvc_authenticate(const char* username, const char* password);

#ifdef __cplusplus
}
#endif

#endif
