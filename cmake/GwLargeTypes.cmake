# 64-bit file offsets and time on every target. A 32-bit target (the
# gateway's ARM) defaults to 32-bit off_t and time_t: a directory read then
# fails on 64-bit directory offsets, a stat on a large file or inode, and no
# date past January 2038 can be held. The public headers carry time_t and
# off_t, so whoever builds against the libraries on such a target needs the
# same definitions: the pkg-config files give them (GW_PC_CFLAGS).
include(CheckCSourceCompiles)
set(GW_LARGE_TYPE_DEFINITIONS)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(GW_LARGE_TYPE_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  add_compile_definitions(${GW_LARGE_TYPE_DEFINITIONS})
endif()
set(GW_PC_CFLAGS)
foreach(d IN LISTS GW_LARGE_TYPE_DEFINITIONS)
  string(APPEND GW_PC_CFLAGS " -D${d}")
endforeach()

set(CMAKE_REQUIRED_DEFINITIONS)
foreach(d IN LISTS GW_LARGE_TYPE_DEFINITIONS)
  list(APPEND CMAKE_REQUIRED_DEFINITIONS -D${d})
endforeach()
check_c_source_compiles([[
#include <sys/types.h>
#include <time.h>
_Static_assert(sizeof(off_t) == 8, "off_t");
_Static_assert(sizeof(time_t) == 8, "time_t");
int main(void) { return 0; }
]] GW_LARGE_TYPES_64)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(NOT GW_LARGE_TYPES_64)
  message(FATAL_ERROR "off_t and time_t are not both 64 bits on this target, "
    "even with ${GW_LARGE_TYPE_DEFINITIONS}: the C library is too old for this build")
endif()
