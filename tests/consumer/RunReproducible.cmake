# SPDX-License-Identifier: Apache-2.0
# cmake -P script: builds the platform layer's DLL again from the same
# sources in a folder of its own (QEL_WORK_DIR), with the same toolchain and
# build type, and compares it byte for byte with QEL_BUILT, the one of the
# build under test. Nothing of the folder, the time or the run may show.
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)
file(REMOVE_RECURSE ${QEL_WORK_DIR})
run_step("configure" ${CMAKE_COMMAND} -S ${QEL_SOURCE_DIR} -B ${QEL_WORK_DIR} -G ${QEL_GENERATOR}
         -DCMAKE_TOOLCHAIN_FILE=${QEL_TOOLCHAIN_FILE} -DQEL_WIN32_DEPS=${QEL_WIN32_DEPS}
         -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE} -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_TOOLS=OFF)
run_step("build QelAfx" ${CMAKE_COMMAND} --build ${QEL_WORK_DIR} --target QelAfx)
get_filename_component(name ${QEL_BUILT} NAME)
set(again ${QEL_WORK_DIR}/bin/${name})
file(SHA256 ${QEL_BUILT} built_hash)
file(SHA256 ${again} again_hash)
if(NOT built_hash STREQUAL again_hash)
    message(FATAL_ERROR "${name} built twice differs:\n  ${QEL_BUILT}\n  ${again}")
endif()
message(STATUS "${name} built twice is the same: ${built_hash}")
file(REMOVE_RECURSE ${QEL_WORK_DIR})
