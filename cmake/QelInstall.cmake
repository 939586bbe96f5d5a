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
file(RELATIVE_PATH QEL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QEL_PC_TO_PREFIX "${QEL_PC_TO_PREFIX}")
# The platform layer's headers stop without the Unicode build's defines,
# which the afx target gives CMake users on Windows.
set(QEL_PC_DEFINES "")
if(WIN32)
    set(QEL_PC_DEFINES " -DUNICODE -D_UNICODE")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel-ky-plugins.pc.in ${PROJECT_BINARY_DIR}/qel-ky-plugins.pc @ONLY)
# The C interface alone, for C and foreign builds.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel-ky-plugins-c.pc.in ${PROJECT_BINARY_DIR}/qel-ky-plugins-c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel-ky-plugins.pc ${PROJECT_BINARY_DIR}/qel-ky-plugins-c.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
