# SPDX-License-Identifier: Apache-2.0
# qel_install_gzipped(FILE DESTINATION COMPONENT): installs FILE compressed as
# FILE.gz, the way Debian keeps manual pages and changelogs (gzip -9n: best
# compression, no name or time stamp, so the same input gives the same bytes).
# Without gzip the file is installed as it is.
find_program(QEL_GZIP gzip)

function(qel_install_gzipped file destination component)
    get_filename_component(name ${file} NAME)
    if(NOT IS_ABSOLUTE ${file})
        set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
    if(NOT QEL_GZIP)
        install(FILES ${file} DESTINATION ${destination} COMPONENT ${component})
        return()
    endif()
    string(MAKE_C_IDENTIFIER "${destination}/${name}" id)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/gz/${id}/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz/${id}
        COMMAND ${QEL_GZIP} -9n -c ${file} > ${output}
        DEPENDS ${file}
        VERBATIM)
    add_custom_target(qel_gzip_${id} ALL DEPENDS ${output})
    install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()
