# SPDX-License-Identifier: Apache-2.0
# Read by cpack for each generator. A Debian package belongs under /usr, and
# only a build configured for /usr has Debian's multiarch library folder.
if(CPACK_GENERATOR STREQUAL "DEB")
    if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
        message(FATAL_ERROR "Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                            "(this one installs into ${CPACK_PACKAGING_INSTALL_PREFIX}); packaging/build-debs does that")
    endif()
    # Each package's description starts with a summary of its own; CPack would
    # put the project's in front of it.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
