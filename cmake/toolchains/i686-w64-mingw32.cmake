# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the posix thread
# model, g++-mingw-w64-i686-posix). The libraries the Windows build needs and
# Debian does not ship for mingw (the SQLite amalgamation, GoogleTest, utf8proc) are built by
# cmake/win32/build-deps into QEL_WIN32_DEPS, build-win32-deps by default.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QEL_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLET}-windres)

if(NOT DEFINED QEL_WIN32_DEPS)
    get_filename_component(QEL_WIN32_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-win32-deps" ABSOLUTE)
endif()
set(QEL_WIN32_DEPS "${QEL_WIN32_DEPS}" CACHE PATH "Prefix of the libraries built by cmake/win32/build-deps")
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEL_WIN32_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLET} "${QEL_WIN32_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine, in the prefix of tests/support/with-wine.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/support/wine-exec" ABSOLUTE)
