# Cross-compiling for Debian armhf (ARMv7, hard float) with crossbuild-essential-armhf and the
# libraries installed as :armhf packages (multiarch, under /usr/lib/arm-linux-gnueabihf).
# The built programs run here through qemu user emulation (binfmt or the emulator below).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# Multiarch: the target's libraries live beside the host's under the same root, so search the
# host root but only the arm-linux-gnueabihf library folders (CMAKE_LIBRARY_ARCHITECTURE), and
# never run host programs found there as if they were the target's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target: only the armhf .pc files, plus the architecture-neutral ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# CTest runs the test binaries through qemu even where binfmt is not registered.
find_program(VELMORA_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(VELMORA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_ARM})
endif()
