# SPDX-License-Identifier: Apache-2.0
# run_step(WHAT COMMAND...), for the consumer scripts: runs one step, stops the
# script with the step's output when it fails, and leaves its standard output
# in step_output.
function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()
