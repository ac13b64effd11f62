# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Third-party libraries (OpenSSL, nghttp2, curl, zlib) come from the prefix that
# scripts/build-deps.sh windows-x86_64 fills, where cmake/zorvik-deps.cmake says ($ZORVIK_WINDOWS_DEPS,
# else $ZORVIK_DEPS_ROOT/windows-x86_64, else /opt/zorvik-deps/windows-x86_64).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-thread variant: its libstdc++ has std::thread, std::mutex and friends, which the win32
# variant of GCC 12 lacks.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

include(${CMAKE_CURRENT_LIST_DIR}/zorvik-deps.cmake)
zorvik_deps_prefix(windows-x86_64 _zorvik_windows_deps)

# The dependency prefix comes first: /usr/x86_64-w64-mingw32 also holds import libraries such as
# libz.dll.a, which would otherwise win over the static libz.a the prefix carries.
set(CMAKE_FIND_ROOT_PATH "${_zorvik_windows_deps}" /usr/x86_64-w64-mingw32)
# Build tools run here, so they are Linux programs; headers, libraries and CMake packages must be
# Windows ones and never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
unset(_zorvik_windows_deps)

# The prefix holds static libraries only. FindOpenSSL lists ws2_32 and crypt32 as OpenSSL::Crypto's
# own dependencies (placing them after libcrypto.a on the link line) only when it is told so.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

# One .exe that needs only the DLLs every Windows has: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# No CMAKE_CROSSCOMPILING_EMULATOR on purpose: tests that run the .exe under Wine say so themselves.
