// libFuzzer target of the definition loader: any input either loads or
// leaves the model exactly as it was; and what a model holds after it is
// either saved as a file that loads back under the same limits, or its
// save is refused with the limit.
#include "dump.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* base = R"(object Base
  param string Name persistent = "base"
  param uint32 Count persistent = 1
  function bool run
    arg string text
  end
  template Item
    param string Label persistent
    object Sub
      param int64 Big persistent = -5
    end
    instance "one"
      set Label = "first"
    end
  end
end
)";

const char* const names[] = {"base.odl", "input.odl", "input.odl.saved"};

// Files in a directory of their own (a save reads its directory for
// leftovers), in memory where the machine has it: a save syncs its file.
// They go when the fuzzer ends.
const char* workDir()
{
    static char shm[] = "/dev/shm/fuzz_odl.XXXXXX";
    static char tmp[] = "/tmp/fuzz_odl.XXXXXX";
    static const char* dir = mkdtemp(shm) ? shm : mkdtemp(tmp);
    if (!dir)
        std::abort();
    static const bool cleaned = std::atexit([] {
        for (const char* name : names)
            unlink((std::string(workDir()) + "/" + name).c_str());
        rmdir(workDir());
    }) == 0;
    (void)cleaned;
    return dir;
}

std::string tempFile(const char* name, const char* text)
{
    const char* dir = workDir();
    const std::string path = std::string(dir) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fputs(text, f);
    std::fclose(f);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string basePath = tempFile("base.odl", base);
    static const std::string inputPath = tempFile("input.odl", "");
    std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs must not make the fuzzer load arbitrary libraries or files.
    if (text.find("plugin") != std::string::npos || text.find("include") != std::string::npos)
        return 0;
    FILE* f = std::fopen(inputPath.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    // Just above the base's 14 entries: the base and an input, each within
    // it, often hold more together than one load takes.
    constexpr size_t entries = 16;
    datamodel_t* dm = datamodel_create();
    datamodel_setLoadLimit(dm, DATAMODEL_LIMIT_ENTRIES, entries);
    if (!datamodel_loadDefinition(dm, basePath.c_str()))
        std::abort();
    std::string before = odltest::dump(dm);
    if (!datamodel_loadDefinition(dm, inputPath.c_str()) && odltest::dump(dm) != before)
        std::abort(); // a failed load changed the model
    static const std::string savedPath = inputPath + ".saved";
    if (datamodel_save(datamodel_root(dm), DATAMODEL_SAVE_ALL_DEPTHS, savedPath.c_str(), 0)) {
        datamodel_t* back = datamodel_create();
        datamodel_setLoadLimit(back, DATAMODEL_LIMIT_ENTRIES, entries);
        if (!datamodel_loadDefinition(back, savedPath.c_str())) {
            std::fprintf(stderr, "saved, yet not loaded back: %s\n", datamodel_definitionError(back));
            std::abort();
        }
        datamodel_destroy(back);
    } else if (!std::strstr(datamodel_saveError(dm), "more than a load's limit")) {
        std::fprintf(stderr, "refused for something else than a limit: %s\n", datamodel_saveError(dm));
        std::abort();
    }
    datamodel_destroy(dm);
    return 0;
}
