// Reading the password image: authentication against it, when it is read
// again, which images are refused, and group membership from it.
#include "image_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

using namespace imagetest;

namespace {

const std::string S = "1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef";

// The stored hash comes from the library's own hasher, so the image holds exactly what
// authentication will compare. A refused hash fails the test through EXPECT_TRUE.
std::string hashOf(const char* type, const char* pw, const std::string& salt)
{
    char out[ACCTSVC_TEXT_SIZE] = "";
    EXPECT_TRUE(acctsvc_hashPassword(type, pw, salt.c_str(), out));
    return out;
}

// Five users cover an enabled SSHA256 entry, a disabled one, MD5, type 0 and type 3. The image is
// placed before each test and removed after it.
struct Image : ::testing::Test {
    acctsvc_model_t m{};
    void SetUp() override
    {
        addUser(m, "alice", 1000, true, ACCTSVC_PASSWD_SSHA256, hashOf("SSHA256", "pw", S), S);
        addUser(m, "bob", 1001, false, ACCTSVC_PASSWD_SSHA256, hashOf("SSHA256", "pw", S), S);
        // Carol's hash is made with an empty salt while her stored salt is "whatever", so a
        // successful login shows that MD5 ignores the salt.
        addUser(m, "carol", 1002, true, ACCTSVC_PASSWD_MD5, hashOf("MD5", "pw", ""), "whatever");
        addUser(m, "dave", 1003, true, 0, hashOf("SSHA256", "pw", S), S);
        addUser(m, "erin", 1004, true, 3, hashOf("SSHA256", "pw", S), S);
        ASSERT_TRUE(place(m));
    }
    void TearDown() override { unlink(ACCTSVC_IMAGE_PATH); }
};

struct AuthCase {
    const char* user;
    const char* password;
    const char* expect; // the entry's name, or NULL
    // 1234 is written to errno before each call as a marker.
    int err;            // errno afterwards (1234: untouched)
};

TEST_F(Image, AuthenticateTruthTable)
{
    // Rows with a wrong case, a trailing space or an unknown user give NULL with errno left alone.
    // An empty or null name or password gives EINVAL. Bob is returned even though he is disabled.
    const AuthCase table[] = {
        {"alice", "pw", "alice", 1234},
        {"alice", "PW", nullptr, 1234},
        {"alice", "pw ", nullptr, 1234},
        {"nosuch", "pw", nullptr, 1234},
        {"bob", "pw", "bob", 1234},    // disabled: the caller decides
        {"carol", "pw", "carol", 1234}, // MD5, whatever the salt
        {"dave", "pw", nullptr, 1234},  // type 0
        {"erin", "pw", nullptr, 1234},  // type 3
        {"", "pw", nullptr, EINVAL},
        {nullptr, "pw", nullptr, EINVAL},
        {"alice", "", nullptr, EINVAL},
        {"alice", nullptr, nullptr, EINVAL},
    };
    for (const AuthCase& c : table) {
        // The marker is reset on every row because the row before may have set errno.
        errno = 1234;
        const acctsvc_user_t* u = acctsvc_authenticate(c.user, c.password);
        std::string what = std::string(c.user ? c.user : "(null)") + "/" + (c.password ? c.password : "(null)");
        if (c.expect) {
            ASSERT_NE(u, nullptr) << what;
            EXPECT_STREQ(u->name, c.expect) << what;
        } else {
            EXPECT_EQ(u, nullptr) << what;
        }
        EXPECT_EQ(errno, c.err) << what;
    }
}

TEST_F(Image, AMissingImageIsTheErrorOfEveryCall)
{
    // With the image gone, the call's check finds nothing: ENOENT shows in both errno and the last
    // error, and name lookups fail as well.
    unlink(ACCTSVC_IMAGE_PATH);
    errno = 0;
    EXPECT_EQ(acctsvc_authenticate("alice", "pw"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(acctsvc_getLastError(), ENOENT);
    EXPECT_EQ(acctsvc_userFindByName("alice"), nullptr);
}

TEST_F(Image, ANewImageIsReadAtTheNextCheck)
{
    // The first check reads the fixture image. After the second check, alice is gone entirely, so
    // a new image replaces the old one rather than merging with it.
    acctsvc_checkChanges();
    ASSERT_NE(acctsvc_userFindByName("alice"), nullptr);
    acctsvc_model_t next{};
    addUser(next, "zoe", 7, true, ACCTSVC_PASSWD_SSHA256, hashOf("SSHA256", "new", S), S);
    ASSERT_TRUE(place(next));
    acctsvc_checkChanges();
    EXPECT_EQ(acctsvc_getLastError(), 0);
    EXPECT_EQ(acctsvc_userFindByName("alice"), nullptr);
    ASSERT_NE(acctsvc_authenticate("zoe", "new"), nullptr);
    EXPECT_EQ(acctsvc_authenticate("alice", "pw"), nullptr);
}

TEST_F(Image, NamesCompareExactlyAndWithinTheField)
{
    acctsvc_checkChanges();
    // Lookups are case-sensitive, take no prefix, and return NULL for a null name.
    EXPECT_EQ(acctsvc_userFindByName("Alice"), nullptr);
    EXPECT_EQ(acctsvc_userFindByName("alic"), nullptr);
    EXPECT_EQ(acctsvc_userFindByName(nullptr), nullptr);
    // A field cut at 64 characters never matches a longer name.
    acctsvc_model_t longName{};
    // setText keeps the first 64 of the 70 characters, so a lookup by those 64 finds the entry and
    // a lookup by all 70 does not.
    addUser(longName, std::string(70, 'x'), 9, true, ACCTSVC_PASSWD_SSHA256, hashOf("SSHA256", "pw", S), S);
    ASSERT_TRUE(place(longName));
    acctsvc_checkChanges();
    EXPECT_NE(acctsvc_userFindByName(std::string(64, 'x').c_str()), nullptr);
    EXPECT_EQ(acctsvc_userFindByName(std::string(70, 'x').c_str()), nullptr);
}

struct Refused {
    const char* what;
    std::function<bool(const acctsvc_model_t&)> make;
    int err;
};

TEST_F(Image, UntrustedOrMalformedImagesAreNotUsed)
{
    // Group- or other-writable modes and a foreign owner give EPERM, a symbolic link gives ELOOP,
    // and a size off by one byte or a count of 17 gives EINVAL.
    const Refused table[] = {
        {"writable by others", [](const acctsvc_model_t& m) { return place(m, 0666); }, EPERM},
        {"writable by the group", [](const acctsvc_model_t& m) { return place(m, 0664); }, EPERM},
        {"owned by another user",
         [](const acctsvc_model_t& m) { return place(m) && chown(ACCTSVC_IMAGE_PATH, 1000, 1000) == 0; }, EPERM},
        {"a symbolic link",
         [](const acctsvc_model_t& m) {
             // The real file is /tmp/elsewhere; the image path is only a link to it.
             return place(&m, sizeof m, 0644, "/tmp/elsewhere") &&
                    symlink("/tmp/elsewhere", ACCTSVC_IMAGE_PATH) == 0;
         },
         ELOOP},
        {"one byte short", [](const acctsvc_model_t& m) { return place(&m, sizeof m - 1); }, EINVAL},
        {"one byte long",
         [](const acctsvc_model_t& m) {
             // The struct's bytes plus one NUL make a file of sizeof m + 1 bytes.
             std::string bytes(reinterpret_cast<const char*>(&m), sizeof m);
             bytes += '\0';
             return place(bytes.data(), bytes.size());
         },
         EINVAL},
        {"17 users",
         [](const acctsvc_model_t& m) {
             // A copy of the good image with only the count changed.
             acctsvc_model_t bad = m;
             bad.userCount = 17;
             return place(bad);
         },
         EINVAL},
        {"a user with 17 groups",
         [](const acctsvc_model_t& m) {
             acctsvc_model_t bad = m;
             bad.users[0].groupCount = 17;
             return place(bad);
         },
         EINVAL},
    };
    for (const Refused& r : table) {
        // Each row starts from a good image that has been read with no error. The checks that
        // follow show that a refused replacement also drops that earlier image rather than leaving
        // it in use.
        ASSERT_TRUE(place(m));
        acctsvc_checkChanges();
        ASSERT_EQ(acctsvc_getLastError(), 0) << r.what;
        // The path must be free before the row plants its image, since symlink fails on an
        // existing path.
        unlink(ACCTSVC_IMAGE_PATH);
        ASSERT_TRUE(r.make(m)) << r.what;
        errno = 0;
        EXPECT_EQ(acctsvc_authenticate("alice", "pw"), nullptr) << r.what;
        EXPECT_EQ(errno, r.err) << r.what;
        EXPECT_EQ(acctsvc_userFindByName("alice"), nullptr) << r.what;
        EXPECT_FALSE(acctsvc_groupResolver(1000, 1, nullptr)) << r.what;
        unlink(ACCTSVC_IMAGE_PATH);
        // Removes the link target, which only the symbolic-link row creates.
        unlink("/tmp/elsewhere");
    }
}

// Texts in a planted image may lack their NUL: they end inside the field.
TEST_F(Image, FieldsWithoutTerminatorStayInsideTheirField)
{
    acctsvc_model_t raw{};
    acctsvc_user_t& u = addUser(raw, "x", 5, true, ACCTSVC_PASSWD_SSHA256, "", "");
    // Each text field is filled to its full size, leaving no NUL inside it.
    std::memset(u.name, 'n', sizeof u.name);
    std::memset(u.password, 'p', sizeof u.password);
    std::memset(u.salt, 's', sizeof u.salt);
    ASSERT_TRUE(place(raw));
    acctsvc_checkChanges();
    ASSERT_EQ(acctsvc_getLastError(), 0);
    const acctsvc_user_t* found = acctsvc_userFindByName(std::string(64, 'n').c_str());
    ASSERT_NE(found, nullptr);
    // The password reads back as 64 characters, so the reader ended the text inside its field.
    EXPECT_EQ(std::strlen(found->password), 64u);
    EXPECT_EQ(acctsvc_authenticate(std::string(64, 'n').c_str(), "pw"), nullptr);
}

TEST(Sort, ByNameThenId)
{
    // Users sort by name and then by uid: alice comes first, followed by the two bobs, uid 1
    // before uid 2.
    acctsvc_user_t users[3]{};
    setText(users[0].name, "bob");
    users[0].uid = 2;
    setText(users[1].name, "alice");
    users[1].uid = 9;
    setText(users[2].name, "bob");
    users[2].uid = 1;
    qsort(users, 3, sizeof users[0], acctsvc_usercmp);
    EXPECT_STREQ(users[0].name, "alice");
    EXPECT_EQ(users[1].uid, 1u);
    EXPECT_EQ(users[2].uid, 2u);
    acctsvc_group_t groups[2]{};
    setText(groups[0].name, "http");
    setText(groups[1].name, "admin");
    qsort(groups, 2, sizeof groups[0], acctsvc_groupcmp);
    EXPECT_STREQ(groups[0].name, "admin");
}

struct Member {
    uint32_t uid, gid;
    bool expect;
    const char* why;
};

TEST(Membership, EnabledUserListingAnEnabledGroup)
{
    acctsvc_model_t m{};
    // Alice lists admin, ftp (disabled in the table) and "stale" with gid 9, while the table's gid
    // 9 is "other". Twin shares uid 1000 and lists http, and bob is disabled but lists admin.
    acctsvc_user_t& alice = addUser(m, "alice", 1000, true, ACCTSVC_PASSWD_SSHA256, "", "");
    listGroup(alice, "admin", 1);
    listGroup(alice, "ftp", 4);
    listGroup(alice, "stale", 9);
    acctsvc_user_t& bob = addUser(m, "bob", 1001, false, ACCTSVC_PASSWD_SSHA256, "", "");
    listGroup(bob, "admin", 1);
    acctsvc_user_t& twin = addUser(m, "twin", 1000, true, ACCTSVC_PASSWD_SSHA256, "", "");
    listGroup(twin, "http", 3);
    addGroup(m, "admin", 1, true);
    addGroup(m, "http", 3, true);
    addGroup(m, "ftp", 4, false);
    addGroup(m, "other", 9, true);
    // No explicit check is made here because the resolver runs one itself.
    ASSERT_TRUE(place(m));
    const Member table[] = {
        {1000, 1, true, "listed, enabled"},
        {1000, 3, true, "listed by another enabled user with the same uid"},
        {1000, 4, false, "the group is disabled"},
        {1000, 9, false, "the listed name is not the group that has this gid"},
        {1000, 2, false, "not listed"},
        {1001, 1, false, "the user is disabled"},
        {4242, 1, false, "no such user"},
    };
    for (const Member& c : table)
        EXPECT_EQ(acctsvc_groupResolver(c.uid, c.gid, nullptr), c.expect) << c.why;
    unlink(ACCTSVC_IMAGE_PATH);
    EXPECT_FALSE(acctsvc_groupResolver(1000, 1, nullptr)) << "no image";
}

} // namespace
