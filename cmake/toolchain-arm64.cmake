# Cross build for arm64 with Debian's multiarch cross toolchain
# (crossbuild-essential-arm64) against the :arm64 development packages:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# The target's libraries and headers live in the host's own multiarch folders
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu), where the
# cross compiler looks by default; build tools (moc, rcc) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's name for the architecture, for the packages and dpkg-buildflags.
set(SEAL_DEB_HOST_ARCH arm64)

# Only the target's packages: no amd64 library or CMake package may slip in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests (and the test discovery) run the arm64 programs in user-mode
# emulation; -L / lets the emulated loader find the :arm64 libraries in the
# host's multiarch folders, so no binfmt registration is needed.
find_program(SEAL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${SEAL_QEMU_AARCH64};-L;/")
# The target's dynamic loader, which lists a program's libraries as ldd does.
set(SEAL_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
