// A bootloader environment in a temporary file, made by mkenvimage and read
// back with fw_printenv, that fw_getenv/fw_setenv use while it lives.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace gw::test {

// Runs a program (no shell) and returns its exit status; stdout in *out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

class TempEnv {
public:
    // Variables as raw bytes; the environment is 16 KiB.
    explicit TempEnv(const std::map<std::string, std::string>& vars = {});
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    // Rewrites the image with exactly these variables.
    void reset(const std::map<std::string, std::string>& vars);
    // What `fw_printenv -c <config>` shows, name to value.
    std::map<std::string, std::string> printenv() const;
    const std::string& config() const { return config_; }
    const std::string& image() const { return image_; }

private:
    std::string dir_, config_, image_;
};

}  // namespace gw::test
