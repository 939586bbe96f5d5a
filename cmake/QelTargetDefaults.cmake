# SPDX-License-Identifier: Apache-2.0
# Per-target defaults shared by every target of the project: C++17, warnings on,
# hidden visibility, and the sanitizers when QEL_SANITIZE (or QEL_TSAN) is on. Nothing here
# touches global flags.

# With QEL_SANITIZE: what each target is compiled and linked with. Undefined
# behaviour stops the program, as a memory error does.
set(QEL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# With QEL_TSAN: ThreadSanitizer, for the code that threads share.
set(QEL_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

function(qel_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_17)
    set_target_properties(${target} PROPERTIES
        CXX_EXTENSIONS OFF
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
    endif()
    if(WIN32)
        # Our sources use std::min and std::max; <windows.h> would make them macros.
        target_compile_definitions(${target} PRIVATE NOMINMAX)
    endif()
    if(MINGW)
        # Debugging information in every build, for the symbols that the
        # Windows archive keeps apart. Two builds of one commit give the same
        # bytes: no link time in the PE header, and no folder of this build
        # in the file names that the objects and their debugging information
        # record.
        target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
        target_compile_options(${target} PRIVATE -g
            -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
            -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
    endif()
    if(QEL_SANITIZE)
        if(MSVC)
            message(FATAL_ERROR "QEL_SANITIZE needs GCC or Clang")
        endif()
        target_compile_options(${target} PRIVATE ${QEL_SANITIZE_FLAGS})
        target_link_options(${target} PRIVATE ${QEL_SANITIZE_FLAGS})
    endif()
    if(QEL_TSAN)
        if(MSVC)
            message(FATAL_ERROR "QEL_TSAN needs GCC or Clang")
        endif()
        target_compile_options(${target} PRIVATE ${QEL_TSAN_FLAGS})
        target_link_options(${target} PRIVATE ${QEL_TSAN_FLAGS})
    endif()
    if(QEL_BUILD_FUZZ)
        # Coverage for the fuzzer in every target, the fuzz targets' own code
        # and the libraries they drive alike; the sanitizers' runtime serves
        # the coverage hooks of programs that are no fuzzer.
        if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            message(FATAL_ERROR "QEL_BUILD_FUZZ needs Clang (libFuzzer)")
        endif()
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${QEL_SANITIZE_FLAGS})
        target_link_options(${target} PRIVATE ${QEL_SANITIZE_FLAGS})
    endif()
endfunction()

# An install RPATH lets an install under any prefix find its own libraries.
# Where the libraries go into a folder the loader searches anyway (/usr/lib
# and its multiarch folder, as for a Debian package) none is written: there it
# would only shadow the system's search order.
# Left empty, QEL_INSTALL_RPATH is decided again at each configure, so that
# a changed CMAKE_INSTALL_PREFIX is followed.
set(QEL_INSTALL_RPATH "" CACHE STRING
    "ON: the installed libraries and tool get an RPATH to the install's library folder; empty: unless that is a system folder")
if(QEL_INSTALL_RPATH STREQUAL "")
    set(qel_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST qel_system_libdirs)
        set(QEL_INSTALL_RPATH OFF)
    else()
        set(QEL_INSTALL_RPATH ON)
    endif()
endif()

# A shared library of ours: versioned SONAME, and (QEL_INSTALL_RPATH) an
# install RPATH of its own folder so that each library finds the layers below
# it wherever the prefix is.
function(qel_shared_library target)
    qel_target_defaults(${target})
    set_target_properties(${target} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR})
    if(WIN32)
        # Windows names a DLL after the module: QelAfx.dll, not libQelAfx.dll.
        set_target_properties(${target} PROPERTIES PREFIX "")
    elseif(NOT APPLE AND QEL_INSTALL_RPATH)
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endfunction()
