# Cross build for 32-bit ARM with Debian's cross compiler
# (crossbuild-essential-armhf) and the :armhf development packages
# (scripts/deps_arm.sh):
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# The programs it builds run on the machine through qemu-arm registered with
# binfmt_misc (scripts/test_arm.sh), so the tests run as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(GW_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${GW_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GW_CROSS_TRIPLE}-g++)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${GW_CROSS_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${GW_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${GW_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
