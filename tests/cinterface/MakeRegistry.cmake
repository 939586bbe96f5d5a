# SPDX-License-Identifier: Apache-2.0
# A fresh demonstration registry at QEL_REGISTRY, made by the tool QEL_TOOL
# (under QEL_EMULATOR when cross-built), for the C interface's tests.
get_filename_component(folder "${QEL_REGISTRY}" DIRECTORY)
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND ${QEL_EMULATOR} "${QEL_TOOL}" demo "${QEL_REGISTRY}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${QEL_REGISTRY}")
    message(FATAL_ERROR "qel-plugins demo ${QEL_REGISTRY} failed (${rc})")
endif()
