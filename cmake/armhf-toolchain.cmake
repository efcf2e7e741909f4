# armhf-toolchain.cmake -- cross build for the handset's 32-bit ARM (Debian's
# arm-linux-gnueabihf compiler and the armhf multiarch libraries):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch layout: the armhf libraries are in /usr/lib/arm-linux-gnueabihf
# (searched first through CMAKE_LIBRARY_ARCHITECTURE), the headers in /usr/include.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# The programs run with the multiarch armhf system (libc6:armhf and
# libstdc++6:armhf) as their root: its dynamic loader and libc are one
# release. The cross toolchain's own copy in /usr/arm-linux-gnueabihf may be
# an older build, and its loader with the multiarch libc crashes in
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
