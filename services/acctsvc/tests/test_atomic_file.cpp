// Whole-file replacement stopped at every step, as a crash or power cut
// would stop it: the file is always the old one or the new one, complete.
#include "acct_fixture.h"

#include <atomic_file.h>
#include <salt_source.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

using namespace accttest;

namespace {

account::write_step crashAt;

// Exits 0 at the chosen step; 2 when the temporary file was readable by
// others while its content was being written.
void crash(account::write_step step, const char* tmp)
{
    struct stat st {};
    bool writing = step == account::write_step::created || step == account::write_step::written ||
                   step == account::write_step::synced;
    if (writing && (stat(tmp, &st) != 0 || (st.st_mode & 07777) != 0600))
        _exit(2);
    if (step == crashAt)
        _exit(0);
}

std::vector<std::string> temporaries(const std::string& dir, const std::string& stem)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind(stem + ".", 0) == 0)
            out.push_back(n);
    }
    if (d)
        closedir(d);
    return out;
}

TEST(AtomicFile, AStopAtAnyStepLeavesTheOldOrTheNewFileWhole)
{
    const std::string path = "/tmp/image";
    const std::string oldBytes(24072, 'o');
    const std::string newBytes(24072, 'n');
    using account::write_step;
    for (write_step step : {write_step::created, write_step::written, write_step::synced, write_step::closed,
                            write_step::renamed}) {
        ASSERT_TRUE(writeFile(path, oldBytes));
        pid_t child = fork();
        if (child == 0) {
            crashAt = step;
            account::setWriteStepHook(crash);
            account::replaceFile(path.c_str(), newBytes.data(), newBytes.size(), 0644);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stopped at step " << int(step);
        std::string now = readFile(path);
        EXPECT_TRUE(now == (step == write_step::renamed ? newBytes : oldBytes)) << "step " << int(step);
        // A stopped write leaves at most its own private file beside the image.
        std::vector<std::string> left = temporaries("/tmp", "image");
        EXPECT_EQ(left.size(), step == write_step::renamed ? 0u : 1u) << "step " << int(step);
        for (const std::string& t : left)
            unlink(("/tmp/" + t).c_str());
    }
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary)
{
    const std::string dir = "/tmp/ro";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/image";
    ASSERT_TRUE(writeFile(path, "old"));
    // Renaming onto a directory fails after everything else worked.
    mkdir((dir + "/dir").c_str(), 0755);
    TraceCapture trace;
    EXPECT_FALSE(account::replaceFile((dir + "/dir").c_str(), "new", 3, 0644));
    EXPECT_TRUE(trace.has("unable to rename")) << trace.all();
    EXPECT_TRUE(temporaries(dir, "dir").empty());
    // A directory that does not exist cannot take the temporary file.
    EXPECT_FALSE(account::replaceFile("/tmp/nosuch/image", "new", 3, 0644));
    EXPECT_TRUE(trace.has("unable to open /tmp/nosuch/image."));
    EXPECT_TRUE(account::replaceFile(path.c_str(), "new", 3, 0640));
    EXPECT_EQ(readFile(path), "new");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Salt, LowFourBitsPickTheCharacter)
{
    uint8_t bytes[64] = {};
    bytes[0] = 0x00;
    bytes[1] = 0xF0;
    bytes[2] = 0x09;
    bytes[3] = 0x0A;
    bytes[4] = 0xFF;
    bytes[5] = 0x08;
    char salt[65];
    account::saltFromBytes(bytes, salt);
    EXPECT_EQ(std::string(salt, 6), "110af9");
    EXPECT_EQ(std::strlen(salt), 64u);
}

TEST(Salt, AShortSourceFails)
{
    ASSERT_TRUE(writeFile("/tmp/ten", std::string(10, 'x')));
    TraceCapture trace;
    char salt[65] = "untouched";
    EXPECT_FALSE(account::saltFrom("/tmp/ten", salt));
    EXPECT_TRUE(trace.has("unable to read /tmp/ten"));
    EXPECT_FALSE(account::saltFrom("/tmp/nosuch", salt));
    EXPECT_TRUE(trace.has("unable to open /tmp/nosuch"));
    ASSERT_TRUE(account::saltFrom("/dev/urandom", salt));
    EXPECT_EQ(std::strlen(salt), 64u);
    EXPECT_EQ(std::string(salt).find_first_not_of("1234567890abcdef"), std::string::npos);
}

} // namespace
