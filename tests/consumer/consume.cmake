# Script mode: install, configure the consumer against the prefix, build it, run it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
endfunction()

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()

step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
step(${CMAKE_COMMAND} -S ${APP_DIR} -B ${WORK_DIR}/app -G Ninja
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${flags}")
step(${CMAKE_COMMAND} --build ${WORK_DIR}/app)
step(${WORK_DIR}/app/consumer)

# find_package(unitcheck) alone, and unitcheck_discover_checks: each check a CTest test.
set(discover ${WORK_DIR}/discover)
step(${CMAKE_COMMAND} -S ${DISCOVER_DIR} -B ${discover} -G Ninja
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${flags}")
step(${CMAKE_COMMAND} --build ${discover})
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${discover} --show-only=json-v1
    OUTPUT_VARIABLE shown RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed (${status})")
endif()

# One variable a name: brackets and semicolons would not survive a CMake list.
set(name_0 "plain")
set(name_1 "with space, \"double\" and 'single' quotes")
set(name_2 "semi;colon;")
set(name_3 "brackets ]] ]=] [[ \${NOT_A_VARIABLE} \\ end]")
set(name_4 "--looks-like-an-option")
set(name_5 "fails")
set(name_6 "later")
string(JSON count LENGTH "${shown}" tests)
if(NOT count EQUAL 7)
    message(FATAL_ERROR "${count} tests registered, not 7:\n${shown}")
endif()
foreach(i RANGE 6)
    set(name "${name_${i}}")
    set(disabled "")
    if(i EQUAL 6)
        set(disabled TRUE)
    endif()
    string(JSON registered GET "${shown}" tests ${i} name)
    string(JSON arguments LENGTH "${shown}" tests ${i} command)
    math(EXPR at "${arguments} - 1")
    string(JSON run_name GET "${shown}" tests ${i} command ${at})
    math(EXPR at "${arguments} - 3")
    string(JSON exact GET "${shown}" tests ${i} command ${at})
    set(timeout "")
    set(found_disabled "")
    string(JSON properties LENGTH "${shown}" tests ${i} properties)
    math(EXPR properties "${properties} - 1")
    foreach(p RANGE ${properties})
        string(JSON property GET "${shown}" tests ${i} properties ${p} name)
        if(property STREQUAL "TIMEOUT")
            string(JSON timeout GET "${shown}" tests ${i} properties ${p} value)
        elseif(property STREQUAL "DISABLED")
            set(found_disabled TRUE)
        endif()
    endforeach()
    if(NOT registered STREQUAL name OR NOT run_name STREQUAL name OR NOT exact STREQUAL "--exact"
       OR NOT timeout EQUAL 30 OR NOT "${found_disabled}" STREQUAL "${disabled}")
        message(FATAL_ERROR "test ${i} is '${registered}' running '${run_name}' after '${exact}', "
            "timeout '${timeout}', disabled '${found_disabled}'; expected '${name}', disabled '${disabled}'")
    endif()
endforeach()

# Every check's test passes but that of the failing one, which fails: each ran its own check.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${discover} -E "^fails$"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the passing checks' tests failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${discover} -R "^fails$"
    OUTPUT_QUIET RESULT_VARIABLE status)
if(status EQUAL 0)
    message(FATAL_ERROR "the failing check's test passed")
endif()
message(STATUS "unitcheck_discover_checks registered ${count} checks")
