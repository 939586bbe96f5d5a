# SPDX-License-Identifier: Apache-2.0
# cmake -P script: what every PE file in the unpacked archive QEL_ARCHIVE_ROOT
# must be. Every DLL and program: address space layout randomisation and
# data execution prevention on (DYNAMIC_BASE, NX_COMPAT), and every DLL it
# imports either in bin/ too or one of the system's. Ours besides: a version
# resource of version QEL_VERSION naming the file itself; and the tool its
# own manifest (asInvoker, longPathAware, supportedOS); and lib/'s .def of
# the C interface the very names the DLL exports. Read with objdump and
# windres (QEL_OBJDUMP, QEL_WINDRES).
foreach(var QEL_ARCHIVE_ROOT QEL_VERSION QEL_OBJDUMP QEL_WINDRES)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "RunPePolicy.cmake needs -D${var}=...")
    endif()
endforeach()
cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)

# Windows' own DLLs, which no archive ships (names in lower case).
set(system_dlls kernel32.dll msvcrt.dll odbc32.dll user32.dll advapi32.dll ws2_32.dll shell32.dll ole32.dll)
set(ours Qel.Ky.Plugins.dll QelDbAccess.dll QelAfx.dll qel-plugins.exe)

file(GLOB binaries RELATIVE ${QEL_ARCHIVE_ROOT}/bin ${QEL_ARCHIVE_ROOT}/bin/*.dll ${QEL_ARCHIVE_ROOT}/bin/*.exe)
set(shipped)
foreach(binary IN LISTS binaries)
    string(TOLOWER ${binary} lower)
    list(APPEND shipped ${lower})
endforeach()
foreach(binary IN LISTS ours)
    if(NOT binary IN_LIST binaries)
        message(FATAL_ERROR "the archive has no bin/${binary}")
    endif()
endforeach()

set(faults)
foreach(binary IN LISTS binaries)
    set(file ${QEL_ARCHIVE_ROOT}/bin/${binary})
    run_step("objdump -p ${binary}" ${QEL_OBJDUMP} -p ${file})
    set(headers "${step_output}")
    foreach(flag DYNAMIC_BASE NX_COMPAT)
        if(NOT headers MATCHES "DllCharacteristics[^\n]*\n([ \t]+[A-Z_]+\n)*[ \t]+${flag}\n")
            list(APPEND faults "${binary}: ${flag} is not set")
        endif()
    endforeach()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    foreach(import IN LISTS imports)
        string(REGEX REPLACE "^DLL Name: " "" dll "${import}")
        string(STRIP "${dll}" dll)
        string(TOLOWER "${dll}" dll)
        if(NOT dll IN_LIST shipped AND NOT dll IN_LIST system_dlls)
            list(APPEND faults "${binary}: imports ${dll}, which is neither in the archive nor the system's")
        endif()
    endforeach()

    if(NOT binary IN_LIST ours)
        continue()
    endif()
    execute_process(COMMAND ${QEL_WINDRES} -J coff -O rc -i ${file}
        RESULT_VARIABLE rc OUTPUT_VARIABLE resources ERROR_VARIABLE why)
    if(NOT rc EQUAL 0)
        string(STRIP "${why}" why)
        list(APPEND faults "${binary}: no resources to read (${why})")
        continue()
    endif()
    string(REPLACE "." ", " commas "${QEL_VERSION}")
    foreach(expected "FILEVERSION ${commas}, 0" "PRODUCTVERSION ${commas}, 0"
                     "VALUE \"FileVersion\", \"${QEL_VERSION}\"" "VALUE \"ProductVersion\", \"${QEL_VERSION}\""
                     "VALUE \"OriginalFilename\", \"${binary}\"" "VALUE \"CompanyName\", \"")
        string(FIND "${resources}" "${expected}" at)
        if(at EQUAL -1)
            list(APPEND faults "${binary}: the version resource lacks ${expected}")
        endif()
    endforeach()
    if(binary STREQUAL "qel-plugins.exe")
        # The program's manifest is resource 1 of type 24; windres shows it
        # as quoted text.
        if(NOT resources MATCHES "\n1 24 /\\* RT_MANIFEST \\*/\nBEGIN\n")
            list(APPEND faults "${binary}: no manifest of its own (RT_MANIFEST 1)")
        endif()
        foreach(expected "level=\"\"asInvoker\"\"" "<longPathAware xmlns=\"\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"\">true</longPathAware>"
                         "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>")
            string(FIND "${resources}" "${expected}" at)
            if(at EQUAL -1)
                list(APPEND faults "${binary}: its manifest lacks ${expected}")
            endif()
        endforeach()
    endif()
endforeach()

# The C interface's .def file names exactly the C functions the DLL exports.
run_step("objdump -p Qel.Ky.Plugins.dll" ${QEL_OBJDUMP} -p ${QEL_ARCHIVE_ROOT}/bin/Qel.Ky.Plugins.dll)
string(REGEX MATCHALL "\\] QelKyPlugins_[A-Za-z]+" exported "${step_output}")
string(REPLACE "] " "" exported "${exported}")
list(SORT exported)
file(STRINGS ${QEL_ARCHIVE_ROOT}/lib/QelKyPluginsC.def listed REGEX "^ +QelKyPlugins_[A-Za-z]+$")
list(TRANSFORM listed STRIP)
list(SORT listed)
if(NOT exported OR NOT exported STREQUAL listed)
    list(APPEND faults "Qel.Ky.Plugins.dll exports the C functions '${exported}', its .def lists '${listed}'")
endif()

if(faults)
    list(JOIN faults "\n  " faults)
    message(FATAL_ERROR "the archive's PE files break the policy:\n  ${faults}")
endif()
list(LENGTH binaries count)
message(STATUS "${count} PE files checked")
