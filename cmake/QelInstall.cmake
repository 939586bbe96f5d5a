# SPDX-License-Identifier: Apache-2.0
# Install rules and the QelKyPlugins package config, so that a user's project
# says find_package(QelKyPlugins) and links QelKyPlugins::Plugins.
include(CMakePackageConfigHelpers)

get_property(qel_targets GLOBAL PROPERTY QEL_INSTALL_TARGETS)
set_target_properties(QelAfx PROPERTIES EXPORT_NAME afx)
set_target_properties(QelDbAccess PROPERTIES EXPORT_NAME QelDbAccess)

install(TARGETS ${qel_targets}
    EXPORT QelKyPluginsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QelKyPlugins)
install(EXPORT QelKyPluginsTargets
    NAMESPACE QelKyPlugins::
    DESTINATION ${QEL_CMAKE_DIR}
    COMPONENT Development)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/QelKyPluginsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QelKyPluginsConfig.cmake
    INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/QelKyPluginsConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/QelKyPluginsConfig.cmake
    ${PROJECT_BINARY_DIR}/QelKyPluginsConfigVersion.cmake
    DESTINATION ${QEL_CMAKE_DIR}
    COMPONENT Development)

# pkg-config, for builds that do not use CMake: the same include folders and
# the three libraries a caller's code names directly.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "qel-ky-plugins.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
# The platform layer's headers stop without the Unicode build's defines,
# which the afx target gives CMake users on Windows.
set(QEL_PC_DEFINES "")
if(WIN32)
    set(QEL_PC_DEFINES " -DUNICODE -D_UNICODE")
endif()
# The prefix: on Windows found relative to the file, so that the archive may
# be unpacked anywhere; elsewhere the prefix the install goes to, spelt out,
# so that pkg-config recognises the system's library folder and leaves it out
# of --libs (a path through pkgconfig/../../.. it would keep).
if(WIN32)
    file(RELATIVE_PATH qel_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" qel_pc_to_prefix "${qel_pc_to_prefix}")
    set(QEL_PC_PREFIX "\${pcfiledir}/${qel_pc_to_prefix}")
else()
    set(QEL_PC_PREFIX "@QEL_PC_PREFIX@")   # filled in at install time, below
endif()
set(qel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The whole library, and the C interface alone, for C and foreign builds.
foreach(name qel-ky-plugins qel-ky-plugins-c)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc.in @ONLY)
    if(WIN32)
        configure_file(${PROJECT_BINARY_DIR}/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc COPYONLY)
        install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${qel_pc_dir} COMPONENT Development)
    else()
        # The prefix of `cmake --install --prefix` is known only when it
        # runs. Each prefix has a file of its own, as installs into several
        # prefixes from one build may run at once.
        install(CODE "
            set(QEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
            string(MD5 qel_pc_id \"\${CMAKE_INSTALL_PREFIX}\")
            set(qel_pc \"${PROJECT_BINARY_DIR}/pkgconfig/\${qel_pc_id}/${name}.pc\")
            configure_file(\"${PROJECT_BINARY_DIR}/${name}.pc.in\" \"\${qel_pc}\" @ONLY)
            file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${qel_pc_dir}\" TYPE FILE FILES \"\${qel_pc}\")"
            COMPONENT Development)
    endif()
endforeach()
