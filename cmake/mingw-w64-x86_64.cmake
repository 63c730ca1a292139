# Cross build for 64-bit Windows with Debian's mingw-w64, tests run under wine.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DWJPACK_WINDOWS_DEPS=<prefix with liblz4, libxxhash and GoogleTest for mingw>
#
# tools/build-windows.sh builds that prefix and passes it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 flavour of these compilers has no
# std::thread or std::mutex.
set(WJPACK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WJPACK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WJPACK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WJPACK_MINGW_TRIPLE}-windres)

# try_compile projects configure with this file too and need the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WJPACK_WINDOWS_DEPS)

# Libraries, headers and package files come from the mingw sysroot and the
# prefix of self-built dependencies, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WJPACK_MINGW_TRIPLE} ${WJPACK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: a player gets one .exe that needs nothing but what every
# Windows has (KERNEL32.dll and msvcrt.dll), no libstdc++ or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs and test discovery run through wine, in a prefix of their own
# inside the build folder.
get_filename_component(WJPACK_WINE_ENV "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-env.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${WJPACK_WINE_ENV};${CMAKE_BINARY_DIR}/wineprefix;wine")
