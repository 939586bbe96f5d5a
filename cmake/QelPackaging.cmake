# SPDX-License-Identifier: Apache-2.0
# Packages of this build. On Linux, Debian packages, made by `cpack -G DEB`
# (or the `package` target) in a build configured for /usr;
# packaging/build-debs does it all. On Windows, one ZIP archive of the whole
# install (see the end of this file).
#   lib<name><SOVERSION>  the three shared libraries, named after the SONAME
#                         of the plug-in library, as Debian names a library
#   lib<name>-dev         headers, .so links, CMake package, pkg-config file
#   qel-plugins           the tool and its manual page
# Dependencies on other packages come from the binaries (dpkg-shlibdeps); the
# packages of this project depend on each other at exactly this version.
set(QEL_PACKAGE_CONTACT "Qel.Ky.Plugins maintainers <qel-ky-plugins@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")

# The plug-in library's SONAME is libQel.Ky.Plugins.so.N: Debian's name for it is
# the lower-cased stem followed by N.
set(qel_package_stem "libqel.ky.plugins")
set(qel_runtime_package ${qel_package_stem}${PROJECT_VERSION_MAJOR})
set(qel_dev_package ${qel_package_stem}-dev)
set(qel_tool_package qel-plugins)

# The top entry of the changelog is the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qel_changelog_top LIMIT_COUNT 1)
if(NOT qel_changelog_top MATCHES "^qel-ky-plugins \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${qel_changelog_top}': "
                        "add an entry for version ${PROJECT_VERSION} at its top")
endif()

# Debian wants the copyright and the changelog in every package's own folder.
set(qel_components Runtime Development)
set(qel_packages ${qel_runtime_package} ${qel_dev_package})
if(QEL_BUILD_TOOLS)
    list(APPEND qel_components Tool)
    list(APPEND qel_packages ${qel_tool_package})
endif()
if(NOT WIN32)
    foreach(component package IN ZIP_LISTS qel_components qel_packages)
        set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir} COMPONENT ${component})
        qel_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${doc_dir} ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME qel-ky-plugins)
set(CPACK_PACKAGE_VENDOR "Qel.Ky.Plugins developers")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)   # the descriptions hold quotes
set(CPACK_COMPONENTS_ALL ${qel_components})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/QelCPackOptions.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging folder: the tool's libraries
# are found in the runtime package's, beside it, and left to the dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../Runtime${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qel_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file: callers built against this version run with any later one
# of the same SONAME. (Only the runtime package has libraries to list.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs through its trigger. CPack adds postinst and postrm scripts
# that call it as well; harmless, and the README says why lintian warns.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"typed read-only access to a system's plug-in registry
Qel.Ky.Plugins gives the modules of a larger system a typed, read-only view
of the plug-ins registered in the \"PLUGINS\" table of the system's database:
all plug-ins of one type, or the one plug-in with a given identifier.
.
This package holds the shared libraries: the plug-in library itself, the
database-access library it reads through (SQLite built in, other databases
through ODBC) and the subset of the platform class library both build on.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${qel_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"typed read-only access to a system's plug-in registry - development files
Qel.Ky.Plugins gives the modules of a larger system a typed, read-only view
of the plug-ins registered in the \"PLUGINS\" table of the system's database.
.
This package holds the headers, the links to the shared libraries, the CMake
package (find_package(QelKyPlugins), target QelKyPlugins::Plugins) and the
pkg-config file qel-ky-plugins.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${qel_tool_package})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"list the plug-ins registered in a system database
qel-plugins lists the plug-ins of one type, or shows one plug-in, from the
\"PLUGINS\" table of a SQLite file or of any database an ODBC connection
string names, as a table or as JSON. It can also create a small
demonstration registry.")

if(WIN32)
    # The archive: bin/ (our DLLs, the tool, the compiler's runtime DLLs and
    # sqlite3.dll), lib/ (import libraries, CMake package, pkg-config file, the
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
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()

include(CPack)
cpack_add_component(Runtime DISPLAY_NAME "Shared libraries")
cpack_add_component(Development DISPLAY_NAME "Development files" DEPENDS Runtime)
if(QEL_BUILD_TOOLS)
    cpack_add_component(Tool DISPLAY_NAME "qel-plugins tool" DEPENDS Runtime)
endif()
