# cmake -P script: install the main build into a fresh prefix, check the
# installed library, then configure, build and run the consumer project
# against that prefix.
foreach(var QEL_BUILD_DIR QEL_WORK_DIR QEL_CONSUMER_SOURCE QEL_LIBDIR QEL_SOVERSION QEL_GENERATOR)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "RunConsumer.cmake needs -D${var}=...")
    endif()
endforeach()

set(prefix ${QEL_WORK_DIR}/prefix)
set(consumer_build ${QEL_WORK_DIR}/build)
file(REMOVE_RECURSE ${QEL_WORK_DIR})
file(MAKE_DIRECTORY ${QEL_WORK_DIR})

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(config_args)
if(QEL_CONFIG)
    set(config_args --config ${QEL_CONFIG})
endif()

run_step("install" ${CMAKE_COMMAND} --install ${QEL_BUILD_DIR} --prefix ${prefix} ${config_args})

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
        if(line STREQUAL "" OR line MATCHES "Qel::Ky::Plugins::" OR line MATCHES " (_init|_fini)$")
            continue()
        endif()
        list(APPEND strays "${line}")
    endforeach()
    if(strays)
        list(JOIN strays "\n" strays)
        message(FATAL_ERROR "${library} exports symbols outside Qel::Ky::Plugins:\n${strays}")
    endif()
    foreach(required "Qel::Ky::Plugins::Plugin::Plugin()" "Qel::Ky::Plugins::PluginManager::GetPlugins"
                     "Qel::Ky::Plugins::PluginManager::GetPlugin(" "vtable for Qel::Ky::Plugins::Plugin")
        string(FIND "${step_output}" "${required}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${library} does not export ${required}")
        endif()
    endforeach()
endif()

set(compiler_args)
if(QEL_CXX_COMPILER)
    set(compiler_args -DCMAKE_CXX_COMPILER=${QEL_CXX_COMPILER})
endif()
if(QEL_CONSUMER_FLAGS)
    list(APPEND compiler_args "-DCMAKE_CXX_FLAGS=${QEL_CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${QEL_CONSUMER_FLAGS}")
endif()
run_step("configure consumer" ${CMAKE_COMMAND} -S ${QEL_CONSUMER_SOURCE} -B ${consumer_build}
         -G ${QEL_GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${QEL_CONFIG} ${compiler_args})
run_step("build consumer" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})

find_program(consumer_exe NAMES qel_plugins_consumer PATHS ${consumer_build} ${consumer_build}/${QEL_CONFIG}
             NO_DEFAULT_PATH)
if(NOT consumer_exe)
    message(FATAL_ERROR "consumer program not found in ${consumer_build}")
endif()
run_step("run consumer" ${consumer_exe} ${QEL_WORK_DIR}/registry.db)
message(STATUS "${step_output}")
