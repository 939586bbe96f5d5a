# SPDX-License-Identifier: Apache-2.0
# cmake -P script: a copy of the unpacked archive's Qel.Ky.Plugins.dll in
# QEL_WORK_DIR, with the application-context assembly beside it as
# QEL_CASE says, and the activation context of its embedded manifest made
# by QEL_PROBE under QEL_EMULATOR:
#   shipped              the assembly folder as the archive has it: works
#   no_assembly_folder   the folder removed: 14001
#   wrong_version        the assembly's manifest says another version: 14001
#   misnamed_file        the manifest under another name in the folder: 14001
#   malformed_xml        the manifest cut off in the middle of its XML: 14001
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)
set(assembly Qel.Ky.AppContext)
set(source ${QEL_ARCHIVE_ROOT}/bin/${assembly}/${assembly}.manifest)
file(REMOVE_RECURSE ${QEL_WORK_DIR})
file(MAKE_DIRECTORY ${QEL_WORK_DIR}/${assembly})
file(COPY ${QEL_ARCHIVE_ROOT}/bin/Qel.Ky.Plugins.dll DESTINATION ${QEL_WORK_DIR})
file(READ ${source} manifest)
set(target ${QEL_WORK_DIR}/${assembly}/${assembly}.manifest)
set(expected 14001)   # ERROR_SXS_CANT_GEN_ACTCTX
if(QEL_CASE STREQUAL "shipped")
    file(COPY ${source} DESTINATION ${QEL_WORK_DIR}/${assembly})
    set(expected 0)
elseif(QEL_CASE STREQUAL "no_assembly_folder")
    file(REMOVE_RECURSE ${QEL_WORK_DIR}/${assembly})
elseif(QEL_CASE STREQUAL "wrong_version")
    string(REPLACE "version=\"10.3.0.10\"" "version=\"10.3.0.11\"" changed "${manifest}")
    if(changed STREQUAL manifest)
        message(FATAL_ERROR "the archive's ${assembly}.manifest names no version 10.3.0.10")
    endif()
    file(WRITE ${target} "${changed}")
elseif(QEL_CASE STREQUAL "misnamed_file")
    file(WRITE ${QEL_WORK_DIR}/${assembly}/${assembly}s.manifest "${manifest}")
elseif(QEL_CASE STREQUAL "malformed_xml")
    string(FIND "${manifest}" "<assemblyIdentity" at)
    string(SUBSTRING "${manifest}" 0 ${at} cut)
    file(WRITE ${target} "${cut}<assemblyIdentity type=\"win32\" name=\"${assembly}\"")
else()
    message(FATAL_ERROR "unknown case '${QEL_CASE}'")
endif()
run_step("activation context, ${QEL_CASE}" ${QEL_EMULATOR} ${QEL_PROBE} ${QEL_WORK_DIR}/Qel.Ky.Plugins.dll ${expected})
message(STATUS "${step_output}")
