# SPDX-License-Identifier: Apache-2.0
# cmake -P script: the Windows archives of QEL_BUILD_DIR into QEL_ARCHIVE_DIR
# by QEL_MAKE_ARCHIVES, and the main one unpacked into QEL_ARCHIVE_DIR/root.
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)
file(REMOVE_RECURSE ${QEL_ARCHIVE_DIR})
run_step("make-archives" ${QEL_MAKE_ARCHIVES} ${QEL_BUILD_DIR} ${QEL_ARCHIVE_DIR})
message(STATUS "${step_output}")
if(NOT EXISTS ${QEL_ARCHIVE})
    message(FATAL_ERROR "make-archives made no ${QEL_ARCHIVE}")
endif()
file(ARCHIVE_EXTRACT INPUT ${QEL_ARCHIVE} DESTINATION ${QEL_ARCHIVE_DIR}/root)
