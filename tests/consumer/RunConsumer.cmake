# SPDX-License-Identifier: Apache-2.0
# cmake -P script: install the main build into a fresh prefix (or take the
# prefix given as QEL_PREFIX, such as packages unpacked under a root), check
# the installed library, then build and run a consumer against that prefix:
#   QEL_CONSUMER_KIND=cmake  the project in project/, through find_package
#   QEL_CONSUMER_KIND=make   make/Makefile, through pkg-config alone
# With QEL_SYSTEM=ON the prefix is the system's own (installed Debian
# packages): the consumer is told nothing of where the library is, and
# pkg-config must give no -L for the system's library folder.
if(NOT QEL_CONSUMER_KIND)
    set(QEL_CONSUMER_KIND cmake)
endif()
set(required QEL_WORK_DIR QEL_CONSUMER_SOURCE QEL_LIBDIR QEL_SOVERSION)
if(NOT QEL_PREFIX)
    list(APPEND required QEL_BUILD_DIR)
endif()
if(QEL_CONSUMER_KIND STREQUAL "cmake")
    list(APPEND required QEL_GENERATOR)
elseif(QEL_CONSUMER_KIND STREQUAL "make")
    list(APPEND required QEL_MAKE QEL_PKG_CONFIG)
else()
    message(FATAL_ERROR "QEL_CONSUMER_KIND is cmake or make, not '${QEL_CONSUMER_KIND}'")
endif()
foreach(var IN LISTS required)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "" OR "${${var}}" MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "RunConsumer.cmake needs -D${var}=...")
    endif()
endforeach()

set(prefix ${QEL_WORK_DIR}/prefix)
if(QEL_PREFIX)
    set(prefix ${QEL_PREFIX})
endif()
set(consumer_build ${QEL_WORK_DIR}/build)
file(REMOVE_RECURSE ${QEL_WORK_DIR})
file(MAKE_DIRECTORY ${QEL_WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)

set(config_args)
if(QEL_CONFIG)
    set(config_args --config ${QEL_CONFIG})
endif()

if(NOT QEL_PREFIX)
    run_step("install" ${CMAKE_COMMAND} --install ${QEL_BUILD_DIR} --prefix ${prefix} ${config_args})
endif()

# The library under its versioned name, with the SONAME a loader looks for.
set(soname libQel.Ky.Plugins.so.${QEL_SOVERSION})
set(library ${prefix}/${QEL_LIBDIR}/${soname})
if(NOT EXISTS ${library})
    message(FATAL_ERROR "installed library ${library} not found")
endif()
if(QEL_READELF)
    run_step("readelf" ${QEL_READELF} -d ${library})
    if(NOT step_output MATCHES "\\(SONAME\\)[^\n]*\\[${soname}\\]")
        message(FATAL_ERROR "${library} does not carry SONAME ${soname}:\n${step_output}")
    endif()
endif()

# Only the library's own classes are exported (the vector of records the
# queries fill is instantiated for Plugin, so its members show too).
if(QEL_NM)
    run_step("nm" ${QEL_NM} -D -C --defined-only ${library})
    string(REPLACE "\n" ";" symbols "${step_output}")
    set(strays)
    foreach(line IN LISTS symbols)
        if(line STREQUAL "" OR line MATCHES "Qel::Ky::Plugins::" OR line MATCHES " (_init|_fini)$"
           OR line MATCHES " T QelKyPlugins_[A-Za-z]+$")
            continue()
        endif()
        list(APPEND strays "${line}")
    endforeach()
    if(strays)
        list(JOIN strays "\n" strays)
        message(FATAL_ERROR "${library} exports symbols outside Qel::Ky::Plugins:\n${strays}")
    endif()
    foreach(required "Qel::Ky::Plugins::Plugin::Plugin()" "Qel::Ky::Plugins::PluginManager::GetPlugins"
                     "Qel::Ky::Plugins::PluginManager::GetPlugin(" "vtable for Qel::Ky::Plugins::Plugin"
                     " T QelKyPlugins_Open\n" " T QelKyPlugins_GetById\n")
        string(FIND "${step_output}" "${required}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${library} does not export ${required}")
        endif()
    endforeach()
endif()

if(QEL_CONSUMER_KIND STREQUAL "cmake")
    set(compiler_args)
    if(QEL_CXX_COMPILER)
        set(compiler_args -DCMAKE_CXX_COMPILER=${QEL_CXX_COMPILER})
    endif()
    if(QEL_CONSUMER_FLAGS)
        list(APPEND compiler_args "-DCMAKE_CXX_FLAGS=${QEL_CONSUMER_FLAGS}" "-DCMAKE_C_FLAGS=${QEL_CONSUMER_FLAGS}"
             "-DCMAKE_EXE_LINKER_FLAGS=${QEL_CONSUMER_FLAGS}")
    endif()
    if(NOT QEL_SYSTEM)
        list(APPEND compiler_args -DCMAKE_PREFIX_PATH=${prefix})
    endif()
    run_step("configure consumer" ${CMAKE_COMMAND} -S ${QEL_CONSUMER_SOURCE} -B ${consumer_build}
             -G ${QEL_GENERATOR} -DCMAKE_BUILD_TYPE=${QEL_CONFIG} ${compiler_args})
    run_step("build consumer" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})
    # The build tree's RPATH finds the libraries in the prefix.
    set(run_env)
else()
    # Nothing but what pkg-config says: no CMake, no RPATH, the loader told
    # where the prefix's libraries are, as for any library outside its paths.
    file(MAKE_DIRECTORY ${consumer_build})
    set(make_vars SRCDIR=${QEL_CONSUMER_SOURCE} PKG_CONFIG=${QEL_PKG_CONFIG})
    if(QEL_CXX_COMPILER)
        list(APPEND make_vars CXX=${QEL_CXX_COMPILER})
    endif()
    if(QEL_CONSUMER_FLAGS)
        list(APPEND make_vars "CXXFLAGS=${QEL_CONSUMER_FLAGS}" "CFLAGS=${QEL_CONSUMER_FLAGS}"
             "LDFLAGS=${QEL_CONSUMER_FLAGS}")
    endif()
    if(QEL_SYSTEM)
        set(pc_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH)
        set(run_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
        foreach(package_libs IN ITEMS "qel-ky-plugins=-lQel.Ky.Plugins -lQelDbAccess -lQelAfx"
                                      "qel-ky-plugins-c=-lQel.Ky.Plugins")
            string(REGEX REPLACE "=.*" "" package "${package_libs}")
            string(REGEX REPLACE "^[^=]*=" "" expected "${package_libs}")
            run_step("pkg-config --libs ${package}" ${pc_env} ${QEL_PKG_CONFIG} --libs ${package})
            string(STRIP "${step_output}" libs)
            if(NOT libs STREQUAL expected)
                message(FATAL_ERROR "pkg-config --libs ${package} gives '${libs}', not '${expected}'")
            endif()
        endforeach()
    else()
        set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${QEL_LIBDIR}/pkgconfig)
        set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${QEL_LIBDIR})
    endif()
    run_step("build consumer with make and pkg-config"
             ${pc_env} ${QEL_MAKE} -C ${consumer_build} -f ${QEL_CONSUMER_SOURCE}/Makefile ${make_vars})
endif()

find_program(consumer_exe NAMES qel_plugins_consumer PATHS ${consumer_build} ${consumer_build}/${QEL_CONFIG}
             NO_DEFAULT_PATH)
if(NOT consumer_exe)
    message(FATAL_ERROR "consumer program not found in ${consumer_build}")
endif()
run_step("run consumer" ${run_env} ${consumer_exe} ${QEL_WORK_DIR}/registry.db)
message(STATUS "${step_output}")

# The C program, on the registry the C++ one made.
find_program(c_consumer_exe NAMES qel_plugins_c_consumer PATHS ${consumer_build} ${consumer_build}/${QEL_CONFIG}
             NO_DEFAULT_PATH)
if(NOT c_consumer_exe)
    message(FATAL_ERROR "C consumer program not found in ${consumer_build}")
endif()
run_step("run C consumer" ${run_env} ${c_consumer_exe} ${QEL_WORK_DIR}/registry.db)
message(STATUS "${step_output}")
