// libFuzzer target of the definition loader: any input either loads or
// leaves the model exactly as it was.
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

std::string tempFile(const char* text)
{
    char name[] = "/tmp/fuzz_odl.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    size_t n = std::strlen(text);
    if (write(fd, text, n) != static_cast<ssize_t>(n))
        std::abort();
    close(fd);
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string basePath = tempFile(base);
    static const std::string inputPath = tempFile("");
    std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs must not make the fuzzer load arbitrary libraries or files.
    if (text.find("plugin") != std::string::npos || text.find("include") != std::string::npos)
        return 0;
    FILE* f = std::fopen(inputPath.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    datamodel_t* dm = datamodel_create();
    if (!datamodel_loadDefinition(dm, basePath.c_str()))
        std::abort();
    std::string before = odltest::dump(dm);
    if (!datamodel_loadDefinition(dm, inputPath.c_str()) && odltest::dump(dm) != before)
        std::abort(); // a failed load changed the model
    datamodel_destroy(dm);
    return 0;
}
