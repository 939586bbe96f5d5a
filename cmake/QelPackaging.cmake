# SPDX-License-Identifier: Apache-2.0
# Packages of this build. On Windows, one ZIP archive of the whole install,
# made by `cpack -G ZIP` (or the `package` target). The Debian packages are
# made from debian/ with dpkg-buildpackage (packaging/build-debs), which
# builds and installs with this project's own CMake rules; there is no CPack
# on other systems.

# The version being packaged heads debian/changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog qel_changelog_top LIMIT_COUNT 1)
string(REPLACE "." "\\." qel_version_pattern "${PROJECT_VERSION}")
if(NOT qel_changelog_top MATCHES "^qel-ky-plugins \\(${qel_version_pattern}([+~][^)]*)?\\) ")
    message(FATAL_ERROR "debian/changelog starts with '${qel_changelog_top}': "
                        "add an entry for version ${PROJECT_VERSION} at its top (dch -v ${PROJECT_VERSION})")
endif()

if(NOT WIN32)
    return()
endif()

set(CPACK_PACKAGE_NAME qel-ky-plugins)
set(CPACK_PACKAGE_VENDOR "Qel.Ky.Plugins developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(QEL_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL Tool)
endif()

# The archive: bin/ (our DLLs, the tool and the compiler's runtime DLLs;
# SQLite is inside QelDbAccess.dll), lib/ (import libraries, CMake package, pkg-config file, the
# library's manifest) and include/, unpacked anywhere and found by
# find_package through CMAKE_PREFIX_PATH. Windows' loader refuses a DLL
# whose manifest names an assembly it cannot find, so the archive carries
# a private stand-in for the system's application-context assembly, in a
# folder of its name beside the DLLs, where the loader looks for one.
# Inside the system it is left out (component AppContext): the system's
# installer provides the real assembly.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/win32/Qel.Ky.AppContext/Qel.Ky.AppContext.manifest
    DESTINATION ${CMAKE_INSTALL_BINDIR}/Qel.Ky.AppContext COMPONENT AppContext)
# cpack strips our targets (CPACK_STRIP_FILES); the runtime DLLs copied
# beside them come with their debugging sections, libstdc++ ten times its
# size, and are stripped the same way.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(dll ${qel_runtime_dlls})
            get_filename_component(name \${dll} NAME)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${name}\"
                RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR \"could not strip \${name}\")
            endif()
        endforeach()
    endif()" COMPONENT Runtime)
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_FILE_NAME qel-ky-plugins-${PROJECT_VERSION}-win32)
list(APPEND CPACK_COMPONENTS_ALL AppContext)

include(CPack)
cpack_add_component(Runtime DISPLAY_NAME "Shared libraries")
cpack_add_component(Development DISPLAY_NAME "Development files" DEPENDS Runtime)
if(QEL_BUILD_TOOLS)
    cpack_add_component(Tool DISPLAY_NAME "qel-plugins tool" DEPENDS Runtime)
endif()
