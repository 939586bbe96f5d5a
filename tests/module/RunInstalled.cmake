# cmake -P script: install the build's runtime files into a fresh prefix and
# run the module load and manifest tests against what was installed.
foreach(var QEL_BUILD_DIR QEL_PREFIX QEL_LIBDIR QEL_PLUGINS_FILE QEL_LOAD_TEST QEL_MANIFEST_TEST)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "RunInstalled.cmake needs -D${var}=...")
    endif()
endforeach()

set(config_args)
if(QEL_CONFIG)
    set(config_args --config ${QEL_CONFIG})
endif()

file(REMOVE_RECURSE ${QEL_PREFIX})
execute_process(
    COMMAND ${CMAKE_COMMAND} --install ${QEL_BUILD_DIR} --prefix ${QEL_PREFIX} --component Runtime ${config_args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed (${rc}):\n${out}")
endif()

# The installed libraries carry no RUNPATH, so the loader is pointed at the
# prefix as on any system that installs them outside its library path.
set(libdir ${QEL_PREFIX}/${QEL_LIBDIR})
foreach(test IN ITEMS ${QEL_LOAD_TEST} ${QEL_MANIFEST_TEST})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env
            LD_LIBRARY_PATH=${libdir}
            QEL_TEST_PLUGINS_LIBRARY=${libdir}/${QEL_PLUGINS_FILE}
            QEL_TEST_MANIFEST=${libdir}/Qel.Ky.Plugins.manifest
            ${test}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${test} failed against ${QEL_PREFIX} (${rc}):\n${out}")
    endif()
    message(STATUS "${test} passed against ${QEL_PREFIX}")
endforeach()
