# Copies the library's headers, makes the changes that CASE (a .cmake file of change() calls and a
# MESSAGE) lists, and compiles uses_every_call.cpp against the copy: passes when the unchanged
# headers compile and the changed ones fail with MESSAGE.
#   cmake -DCXX=<compiler> -DINCLUDE=<include dir> -DWORK=<scratch dir> -DCASE=<case> -P compile_fail.cmake

set(snippet ${CMAKE_CURRENT_LIST_DIR}/uses_every_call.cpp)

function(compile include_dir result output)
    execute_process(COMMAND ${CXX} -std=c++23 -fsyntax-only -I${include_dir} ${snippet}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${result} ${status} PARENT_SCOPE)
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

# Replaces `from`, which must be there, with `to` in the copy of header `file`.
function(change file from to)
    file(READ ${WORK}/include/${file} text)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${file} no longer holds the text this check changes:\n${from}")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE ${WORK}/include/${file} "${text}")
endfunction()

compile(${INCLUDE} status out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the unchanged headers do not compile:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK})
file(COPY ${INCLUDE}/ DESTINATION ${WORK}/include)
include(${CASE})
compile(${WORK}/include status out)
if(status EQUAL 0)
    message(FATAL_ERROR "the changed headers compiled: no guard stopped them")
endif()
string(FIND "${out}" "${MESSAGE}" found)
if(found EQUAL -1)
    message(FATAL_ERROR "the changed headers failed, but not with \"${MESSAGE}\":\n${out}")
endif()
message(STATUS "stopped with: ${MESSAGE}")
