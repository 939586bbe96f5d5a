# SPDX-License-Identifier: Apache-2.0
# What every DLL and program that the Windows archive ships carries:
#   a version resource from the project's version (FileVersion,
#     ProductVersion, OriginalFilename, CompanyName from QEL_COMPANY_NAME);
#   symbols kept apart: a PDB written by the linker (--pdb, its name in the
#     file's debug directory, matched by a GUID that --build-id derives from
#     the contents) and the DWARF debugging sections in NAME.debug, both
#     installed by component Symbols, which the shipped archive leaves out;
#   reproducible bytes: no link time stamp, and the source and build folders
#     mapped away from the debugging information.
# The shipped copies are stripped at install (cmake --install --strip).
set(QEL_COMPANY_NAME "Qel.Ky.Plugins developers" CACHE STRING
    "CompanyName in the version resource of the Windows DLLs and programs")

# qel_windows_binary(TARGET DESCRIPTION text): call after OUTPUT_NAME is set.
function(qel_windows_binary target)
    cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(QEL_RC_FILE_NAME ${name}.exe)
        set(QEL_RC_FILE_TYPE VFT_APP)
    else()
        set(QEL_RC_FILE_NAME ${name}.dll)
        set(QEL_RC_FILE_TYPE VFT_DLL)
    endif()
    set(QEL_RC_INTERNAL_NAME ${name})
    set(QEL_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(QEL_RC_COMPANY_NAME "${QEL_COMPANY_NAME}")
    set(QEL_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}Version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/win32/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})

    if(NOT MINGW)
        return()
    endif()
    # The PDB is named plainly: the name is what the file records, and a
    # path would differ from build to build. The linker writes it into its
    # working folder: the target's folder under Make, the build's under Ninja.
    set(pdb ${name}.pdb)
    set(pdb_dir ${CMAKE_CURRENT_BINARY_DIR})
    if(CMAKE_GENERATOR MATCHES "Ninja")
        set(pdb_dir ${PROJECT_BINARY_DIR})
    endif()
    target_link_options(${target} PRIVATE -Wl,--pdb=${pdb} -Wl,--build-id=md5)
    install(FILES ${pdb_dir}/${pdb} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Symbols)
    install(CODE "
        set(debug \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${QEL_RC_FILE_NAME}.debug\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${target}>\" \"\${debug}\"
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR \"could not keep the debugging sections of ${QEL_RC_FILE_NAME}\")
        endif()" COMPONENT Symbols)
endfunction()
