// Password hashing: the two forms, their bounds and the refused inputs.
#include <acctsvc/acctsvc.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// S is 64 characters, the longest salt the SSHA256 form accepts.
const std::string S = "1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef";

// The output buffer starts as "untouched". On refusal the result is "false:" followed by the
// buffer, so one string shows both the refusal and whether the buffer was written.
std::string hash(const char* type, const std::string& pw, const std::string& salt)
{
    char out[ACCTSVC_TEXT_SIZE] = "untouched";
    if (!acctsvc_hashPassword(type, pw.c_str(), salt.c_str(), out))
        return "false:" + std::string(out);
    return out;
}

struct Vector {
    const char* type;
    std::string password;
    std::string salt;
    const char* expected;
};

TEST(Hash, KnownVectors)
{
    // Worked bound: 64 salt characters plus the separator plus 62 password characters make the 127
    // that are hashed. The 63rd password character, X or Y, is therefore dropped and both rows
    // give the same hash.
    const Vector table[] = {
        {"SSHA256", "secret", S, "ed0f16d3f0c5fa18932d66355be888c8405a610b7177fda242ff45aad01894c5"},
        {"SSHA256", "", S, "d73c4288ed148d73daadc842f4772226d7ecce7d340393b156071d9e287da8eb"},
        {"MD5", "password", S, "5f933566e6a228758725650790720349"},
        {"MD5", "", "anything", "d41d8cd98f00b204e9800998ecf8427e"},
        // Only 127 characters of "salt|password" take part: 62 of the password.
        {"SSHA256", std::string(62, 'a') + "X", S, "64e04dbad35562ea75804745e0fbec5d6f3565473b3828ac1e02bb8f1c8c9181"},
        {"SSHA256", std::string(62, 'a') + "Y", S, "64e04dbad35562ea75804745e0fbec5d6f3565473b3828ac1e02bb8f1c8c9181"},
        // MD5 takes the first 63 characters.
        {"MD5", std::string(63, 'b') + "X", "", "2270dd76c5ccd0f130993bf395915d06"},
        {"MD5", std::string(63, 'b'), "", "2270dd76c5ccd0f130993bf395915d06"},
    };
    for (const Vector& v : table)
        EXPECT_EQ(hash(v.type, v.password, v.salt), v.expected) << v.type << " " << v.password;
}

TEST(Hash, UnknownTypesLeaveTheOutputUntouched)
{
    // Type names must match exactly: lowercase, mixed case, a hyphen, an empty name or a trailing
    // space are each refused without writing the output.
    for (const char* type : {"md5", "Ssha256", "SSHA-256", "", "SSHA256 "})
        EXPECT_EQ(hash(type, "pw", S), "false:untouched") << type;
}

// A salt of 126 characters or more would leave no password byte in the
// hashed text, so that every password matched.
TEST(Hash, SaltsLongerThan64AreRefused)
{
    // S + "0" is 65 characters, one over the limit. With 126 characters, the salt and the
    // separator alone would fill all 127 hashed characters.
    EXPECT_EQ(hash("SSHA256", "pw", S + "0"), "false:untouched");
    EXPECT_EQ(hash("SSHA256", "pw", std::string(126, 'a')), "false:untouched");
    // A short salt is accepted.
    EXPECT_NE(hash("SSHA256", "pw", "short"), "false:untouched");
}

TEST(Hash, NullArgumentsAreRefused)
{
    char out[ACCTSVC_TEXT_SIZE] = "untouched";
    // Each null argument the chosen form needs is refused before the output is written; the check
    // after these calls confirms the buffer is unchanged.
    EXPECT_FALSE(acctsvc_hashPassword(nullptr, "pw", S.c_str(), out));
    EXPECT_FALSE(acctsvc_hashPassword("SSHA256", nullptr, S.c_str(), out));
    EXPECT_FALSE(acctsvc_hashPassword("SSHA256", "pw", nullptr, out));
    // MD5 still needs a password even though it takes no salt.
    EXPECT_FALSE(acctsvc_hashPassword("MD5", nullptr, nullptr, out));
    EXPECT_FALSE(acctsvc_hashPassword("MD5", "pw", nullptr, nullptr));
    EXPECT_STREQ(out, "untouched");
    // MD5 needs no salt.
    EXPECT_TRUE(acctsvc_hashPassword("MD5", "password", nullptr, out));
    EXPECT_STREQ(out, "5f933566e6a228758725650790720349");
}

} // namespace
