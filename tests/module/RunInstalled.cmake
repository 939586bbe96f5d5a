# SPDX-License-Identifier: Apache-2.0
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

if(QEL_EMULATOR)
    # Windows: the whole install, laid out as a user gets it. DLLs are found
    # beside the program that loads them, so the tests run from the prefix's
    # bin, where the installed DLLs lie.
    execute_process(
        COMMAND ${CMAKE_COMMAND} --install ${QEL_BUILD_DIR} --prefix ${QEL_PREFIX} ${config_args}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "install failed (${rc}):\n${out}")
    endif()
    foreach(file IN ITEMS
            bin/QelAfx.dll bin/QelDbAccess.dll bin/Qel.Ky.Plugins.dll
            bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll
            ${QEL_LIBDIR}/libQelAfx.dll.a ${QEL_LIBDIR}/libQelDbAccess.dll.a ${QEL_LIBDIR}/libQel.Ky.Plugins.dll.a
            ${QEL_LIBDIR}/cmake/QelKyPlugins/QelKyPluginsConfig.cmake
            include/QelKyPlugins/Qel.Ky.Plugins/PluginManager.h)
        if(NOT EXISTS ${QEL_PREFIX}/${file})
            message(FATAL_ERROR "the install has no ${file}")
        endif()
    endforeach()
    file(GLOB prefixed ${QEL_PREFIX}/bin/libQel*.dll)
    if(prefixed)
        message(FATAL_ERROR "DLLs named with a lib prefix: ${prefixed}")
    endif()
    set(bindir ${QEL_PREFIX}/bin)
    foreach(test IN ITEMS ${QEL_LOAD_TEST} ${QEL_MANIFEST_TEST})
        get_filename_component(name ${test} NAME)
        file(COPY ${test} DESTINATION ${bindir})
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env
                QEL_TEST_PLUGINS_LIBRARY=${bindir}/${QEL_PLUGINS_FILE}
                QEL_TEST_MANIFEST=${QEL_PREFIX}/${QEL_LIBDIR}/Qel.Ky.Plugins.manifest
                ${QEL_EMULATOR} ${bindir}/${name}
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${name} failed against ${QEL_PREFIX} (${rc}):\n${out}")
        endif()
        message(STATUS "${name} passed against ${QEL_PREFIX}")
    endforeach()
    return()
endif()

# The loader is pointed at the prefix as on any system that installs the
# libraries outside its library path. The manifest is carried in the library,
# and nothing else of it may be installed beside the library: a file there
# would not be versioned with the SONAME.
set(libdir ${QEL_PREFIX}/${QEL_LIBDIR})
file(GLOB strays ${libdir}/*.manifest)
if(strays)
    message(FATAL_ERROR "the install puts a manifest beside the library: ${strays}")
endif()
foreach(test IN ITEMS ${QEL_LOAD_TEST} ${QEL_MANIFEST_TEST})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env
            LD_LIBRARY_PATH=${libdir}
            QEL_TEST_PLUGINS_LIBRARY=${libdir}/${QEL_PLUGINS_FILE}
            ${test}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${test} failed against ${QEL_PREFIX} (${rc}):\n${out}")
    endif()
    message(STATUS "${test} passed against ${QEL_PREFIX}")
endforeach()
