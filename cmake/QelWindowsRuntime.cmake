# SPDX-License-Identifier: Apache-2.0
# The DLLs that the Windows build's libraries and programs need beside them:
# the compiler's runtime, shared, since an exception thrown in one DLL and
# caught in another must pass through one C++ runtime (each DLL with a static
# copy of its own would end in terminate). (SQLite is compiled into
# QelDbAccess.dll.) They are copied into the build's program folder, so that
# tests run where they lie, and installed beside our DLLs.
set(qel_runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "The compiler's runtime has no ${dll}")
    endif()
    list(APPEND qel_runtime_dlls "${path}")
endforeach()

add_custom_target(qel_runtime_dlls ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qel_runtime_dlls} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMENT "Copying the runtime DLLs beside the build's programs"
    VERBATIM)
install(FILES ${qel_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
