/*
 * Runs external programs and keeps a throwaway bootloader environment for tests. run spawns a
 * program with stdout on a pipe and gathers the text. TempEnv makes a private directory and writes
 * a config naming its image. It builds the image with mkenvimage and points the library's config
 * path there until destruction, when the path is cleared and the directory removed.
 */
#include "gw_test/fw_env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fw_env.h"

extern char** environ;

namespace gw::test {

int run(const std::vector<std::string>& argv, std::string* out)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks args[0] up in PATH; in the child stdout is the pipe's write end and the
    // read end is closed.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading, or read would never see end of file; this
    // also runs after a failed spawn, so the loop ends at once.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (out)
        *out = text;
    // A child ended by a signal gives -1, like a failed spawn or wait; stdout is stored whatever
    // the exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempEnv::TempEnv(const std::map<std::string, std::string>& vars)
{
    char tmpl[] = "/tmp/gw_fw_env.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    dir_ = d;
    image_ = dir_ + "/env.bin";
    config_ = dir_ + "/fw_env.config";
    // Offset 0 and size 0x4000 (16 KiB), which must match the -s that reset passes to mkenvimage.
    std::ofstream(config_) << image_ << " 0x0 0x4000\n";
    reset(vars);
    // The library is pointed at the config only once a first image exists.
    fw_env_set_config_path(config_.c_str());
}

TempEnv::~TempEnv()
{
    // The library stops using this config before its files go; remove_all errors land in ec and
    // are ignored.
    fw_env_set_config_path(nullptr);
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
}

void TempEnv::reset(const std::map<std::string, std::string>& vars)
{
    std::string text = dir_ + "/env.txt";
    {
        std::ofstream f(text, std::ios::binary);
        for (const auto& [name, value] : vars)
            f << name << '=' << value << '\n';
    }
    EXPECT_EQ(run({"mkenvimage", "-s", "0x4000", "-o", image_, text}), 0) << "mkenvimage failed";
}

std::map<std::string, std::string> TempEnv::printenv() const
{
    std::string out;
    EXPECT_EQ(run({"fw_printenv", "-c", config_}, &out), 0) << "fw_printenv failed";
    std::map<std::string, std::string> vars;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        // The last line may lack '\n'; lines without '=' are skipped, and only the first '='
        // splits, so "a=b=c" gives a -> "b=c".
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            vars[line.substr(0, eq)] = line.substr(eq + 1);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return vars;
}

}  // namespace gw::test
