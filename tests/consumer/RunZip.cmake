# SPDX-License-Identifier: Apache-2.0
# cmake -P script, for the Windows build: check what the archive made by
# packaging/win32/make-archives holds (unpacked in QEL_ARCHIVE_ROOT) and what
# its symbols archive beside it holds, run the tool from it, and build the
# consumer project against it through find_package and run it, all under the
# build's emulator (wine, in the prefix of tests/support/with-wine); then
# the Make consumer through the archive's pkg-config files.
foreach(var QEL_ARCHIVE_ROOT QEL_WORK_DIR QEL_CONSUMER_SOURCE QEL_SOURCE_DIR QEL_TOOLCHAIN_FILE QEL_GENERATOR
            QEL_EMULATOR QEL_MAKE QEL_PKG_CONFIG QEL_CXX_COMPILER QEL_C_COMPILER)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "RunZip.cmake needs -D${var}=...")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)

file(REMOVE_RECURSE ${QEL_WORK_DIR})
file(MAKE_DIRECTORY ${QEL_WORK_DIR})
set(root ${QEL_ARCHIVE_ROOT})

# What a user unpacks: programs and DLLs, with the runtime beside them, in
# bin/; what a build links against in lib/; the headers in include/.
file(GLOB top RELATIVE ${root} ${root}/*)
list(SORT top)
if(NOT top STREQUAL "bin;include;lib")
    message(FATAL_ERROR "the archive holds '${top}' at its top, not bin, include and lib")
endif()
foreach(file
        bin/Qel.Ky.Plugins.dll bin/QelDbAccess.dll bin/QelAfx.dll bin/qel-plugins.exe
        bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll
        bin/Qel.Ky.AppContext/Qel.Ky.AppContext.manifest
        lib/libQel.Ky.Plugins.dll.a lib/libQelDbAccess.dll.a lib/libQelAfx.dll.a lib/Qel.Ky.Plugins.manifest
        lib/cmake/QelKyPlugins/QelKyPluginsConfig.cmake lib/pkgconfig/qel-ky-plugins.pc
        lib/pkgconfig/qel-ky-plugins-c.pc include/QelKyPlugins/Qel.Ky.Plugins/QelKyPluginsC.h lib/QelKyPluginsC.def
        include/QelKyPlugins/Qel.Ky.Plugins/PluginManager.h include/QelKyPlugins/QelDbAccess/QelDatabase.h
        include/QelKyPlugins/afx/afx.h)
    if(NOT EXISTS ${root}/${file})
        message(FATAL_ERROR "the archive has no ${file}")
    endif()
endforeach()
# SQLite is inside QelDbAccess.dll: no DLL of that generic name ships.
if(EXISTS ${root}/bin/sqlite3.dll)
    message(FATAL_ERROR "the archive ships bin/sqlite3.dll")
endif()

# Symbols stay out of what users unpack; the symbols archive beside it has
# a PDB and the DWARF sections of each DLL and program of ours, and nothing
# else.
file(GLOB_RECURSE stray RELATIVE ${root} ${root}/*.pdb ${root}/*.debug)
if(stray)
    message(FATAL_ERROR "the archive holds symbols: ${stray}")
endif()
get_filename_component(archive_dir ${root} DIRECTORY)
file(GLOB symbols_zip ${archive_dir}/*-win32-symbols.zip)
if(NOT symbols_zip)
    message(FATAL_ERROR "no symbols archive beside ${root}")
endif()
set(symbols ${QEL_WORK_DIR}/symbols)
file(ARCHIVE_EXTRACT INPUT ${symbols_zip} DESTINATION ${symbols})
file(GLOB_RECURSE held RELATIVE ${symbols} ${symbols}/*)
list(SORT held)
set(expected)
foreach(binary Qel.Ky.Plugins.dll QelAfx.dll QelDbAccess.dll qel-plugins.exe)
    string(REGEX REPLACE "\\.(dll|exe)$" ".pdb" pdb ${binary})
    list(APPEND expected bin/${binary}.debug bin/${pdb})
endforeach()
list(SORT expected)
if(NOT held STREQUAL expected)
    message(FATAL_ERROR "the symbols archive holds '${held}', not '${expected}'")
endif()

# The stand-in is the very file whose identity the manifest test holds to the
# library's dependency.
file(READ ${root}/bin/Qel.Ky.AppContext/Qel.Ky.AppContext.manifest packed HEX)
file(READ ${QEL_SOURCE_DIR}/packaging/win32/Qel.Ky.AppContext/Qel.Ky.AppContext.manifest source HEX)
if(NOT packed STREQUAL source)
    message(FATAL_ERROR "the archive's Qel.Ky.AppContext.manifest differs from packaging/win32's")
endif()

# Wine finds the DLLs of bin/ through WINEPATH, as Windows would through PATH.
string(REPLACE "/" "\\" bin_path "Z:${root}/bin")
set(run ${CMAKE_COMMAND} -E env "WINEPATH=${bin_path}" ${QEL_EMULATOR})

run_step("qel-plugins --version from the archive" ${run} ${root}/bin/qel-plugins.exe --version)
if(NOT step_output MATCHES "^qel-plugins [0-9]+\\.[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "qel-plugins --version from the archive printed '${step_output}'")
endif()

# The package is found through its folder: a cross toolchain searches its own
# roots only, so CMAKE_PREFIX_PATH would be looked for under them.
set(consumer_build ${QEL_WORK_DIR}/build)
set(deps_args)
if(QEL_WIN32_DEPS)
    set(deps_args -DQEL_WIN32_DEPS=${QEL_WIN32_DEPS})
endif()
run_step("configure consumer" ${CMAKE_COMMAND} -S ${QEL_CONSUMER_SOURCE} -B ${consumer_build} -G ${QEL_GENERATOR}
         -DCMAKE_TOOLCHAIN_FILE=${QEL_TOOLCHAIN_FILE} ${deps_args}
         -DQelKyPlugins_DIR=${root}/lib/cmake/QelKyPlugins -DCMAKE_BUILD_TYPE=${QEL_CONFIG})
run_step("build consumer" ${CMAKE_COMMAND} --build ${consumer_build})
find_program(consumer_exe NAMES qel_plugins_consumer.exe PATHS ${consumer_build} ${consumer_build}/${QEL_CONFIG}
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT consumer_exe)
    message(FATAL_ERROR "consumer program not found in ${consumer_build}")
endif()
run_step("run consumer" ${run} ${consumer_exe} ${QEL_WORK_DIR}/registry.db)
message(STATUS "${step_output}")
find_program(c_consumer_exe NAMES qel_plugins_c_consumer.exe PATHS ${consumer_build} ${consumer_build}/${QEL_CONFIG}
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT c_consumer_exe)
    message(FATAL_ERROR "C consumer program not found in ${consumer_build}")
endif()
run_step("run C consumer" ${run} ${c_consumer_exe} ${QEL_WORK_DIR}/registry.db)
message(STATUS "${step_output}")

# The same two programs built with plain Make against the archive, knowing
# only what its pkg-config files say (the Unicode build's defines included),
# with the cross compilers, and run.
set(make_build ${QEL_WORK_DIR}/make)
file(MAKE_DIRECTORY ${make_build})
run_step("build consumer with make and pkg-config"
         ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${root}/lib/pkgconfig PKG_CONFIG_LIBDIR=${root}/lib/pkgconfig
         ${QEL_MAKE} -C ${make_build} -f ${QEL_CONSUMER_SOURCE}/../make/Makefile
         SRCDIR=${QEL_CONSUMER_SOURCE}/../make PKG_CONFIG=${QEL_PKG_CONFIG} CXX=${QEL_CXX_COMPILER} CC=${QEL_C_COMPILER})
foreach(program qel_plugins_consumer qel_plugins_c_consumer)
    if(NOT EXISTS ${make_build}/${program}.exe)
        message(FATAL_ERROR "make made no ${program}.exe")
    endif()
endforeach()
run_step("run consumer built with pkg-config" ${run} ${make_build}/qel_plugins_consumer.exe ${QEL_WORK_DIR}/make.db)
run_step("run C consumer built with pkg-config" ${run} ${make_build}/qel_plugins_c_consumer.exe ${QEL_WORK_DIR}/make.db)
