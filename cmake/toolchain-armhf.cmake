# Cross-build for 32-bit ARM devices (hard float) with Debian's cross compiler.
# The target's libraries come from Debian's armhf packages unpacked into a sysroot
# (scripts/cross-build makes it): several development packages, librpm's among
# them, cannot be installed beside the build machine's own through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(NOT UPDATER_ARMHF_SYSROOT)
  set(UPDATER_ARMHF_SYSROOT "$ENV{UPDATER_ARMHF_SYSROOT}")
endif()
if(NOT UPDATER_ARMHF_SYSROOT)
  message(FATAL_ERROR "set UPDATER_ARMHF_SYSROOT to the armhf sysroot (scripts/cross-build)")
endif()
set(CMAKE_SYSROOT ${UPDATER_ARMHF_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATER_ARMHF_SYSROOT)
set(CMAKE_FIND_ROOT_PATH ${UPDATER_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the sysroot's .pc files, with paths moved into it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${UPDATER_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${UPDATER_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${UPDATER_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# librpm's own dependencies are found through the sysroot's library directories.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${UPDATER_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf -Wl,-rpath-link,${UPDATER_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
