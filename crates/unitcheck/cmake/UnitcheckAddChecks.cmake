# Run by CTest through the include file that unitcheck_discover_checks generates: lists the
# program's checks and writes the file that registers each as a test. Reads the _unitcheck_*
# variables that the include file sets.

cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/UnitcheckDiscover.cmake")

execute_process(
    COMMAND "${_unitcheck_executable}" --list --format json ${_unitcheck_DISCOVERY_ARGS}
    TIMEOUT ${_unitcheck_discovery_timeout}
    OUTPUT_VARIABLE _unitcheck_listed
    ERROR_VARIABLE _unitcheck_error
    RESULT_VARIABLE _unitcheck_status)
if(NOT _unitcheck_status EQUAL 0)
    message(FATAL_ERROR "Listing the checks of ${_unitcheck_executable} failed "
        "(${_unitcheck_status}):\n${_unitcheck_error}${_unitcheck_listed}")
endif()

_unitcheck_bracket(_unitcheck_program "${_unitcheck_executable}")
set(_unitcheck_arguments "")
foreach(_unitcheck_argument IN LISTS _unitcheck_EXTRA_ARGS)
    _unitcheck_bracket(_unitcheck_quoted "${_unitcheck_argument}")
    string(APPEND _unitcheck_arguments " ${_unitcheck_quoted}")
endforeach()
set(_unitcheck_properties "")
foreach(_unitcheck_property IN LISTS _unitcheck_PROPERTIES)
    _unitcheck_bracket(_unitcheck_quoted "${_unitcheck_property}")
    string(APPEND _unitcheck_properties " ${_unitcheck_quoted}")
endforeach()

# One JSON object a line. Walked by position, not as a CMake list, so that a ';' in a name
# stays in the name.
set(_unitcheck_code "# Generated from `${_unitcheck_executable} --list --format json`.\n")
while(NOT _unitcheck_listed STREQUAL "")
    string(FIND "${_unitcheck_listed}" "\n" _unitcheck_end)
    if(_unitcheck_end EQUAL -1)
        set(_unitcheck_line "${_unitcheck_listed}")
        set(_unitcheck_listed "")
    else()
        string(SUBSTRING "${_unitcheck_listed}" 0 ${_unitcheck_end} _unitcheck_line)
        math(EXPR _unitcheck_end "${_unitcheck_end} + 1")
        string(SUBSTRING "${_unitcheck_listed}" ${_unitcheck_end} -1 _unitcheck_listed)
    endif()
    if(_unitcheck_line STREQUAL "")
        continue()
    endif()
    string(JSON _unitcheck_name ERROR_VARIABLE _unitcheck_error GET "${_unitcheck_line}" name)
    string(JSON _unitcheck_ignored ERROR_VARIABLE _unitcheck_error2 GET "${_unitcheck_line}" ignored)
    if(_unitcheck_error OR _unitcheck_error2)
        message(FATAL_ERROR "${_unitcheck_executable} --list --format json gave a line that is not "
            "a check: ${_unitcheck_line}")
    endif()
    # A name that is not UTF-8 comes with its bytes in hexadecimal: the test selects it by them,
    # and they make its test's name, with U+FFFD in the listed name, its own.
    string(JSON _unitcheck_hex ERROR_VARIABLE _unitcheck_no_hex GET "${_unitcheck_line}" name_hex)
    set(_unitcheck_extra "")
    if(_unitcheck_ignored)
        set(_unitcheck_extra " --include-ignored")
    endif()
    # A test whose check is not selected fails, rather than passing with nothing run.
    string(APPEND _unitcheck_extra " --fail-if-none")
    if(_unitcheck_no_hex)
        _unitcheck_bracket(_unitcheck_test "${_unitcheck_prefix}${_unitcheck_name}")
        _unitcheck_bracket(_unitcheck_quoted_name "${_unitcheck_name}")
    else()
        _unitcheck_bracket(_unitcheck_test
            "${_unitcheck_prefix}${_unitcheck_name} [${_unitcheck_hex}]")
        _unitcheck_bracket(_unitcheck_quoted_name "${_unitcheck_hex}")
        string(APPEND _unitcheck_extra " --hex-filters")
    endif()
    string(APPEND _unitcheck_code "add_test(${_unitcheck_test} ${_unitcheck_program}"
        "${_unitcheck_arguments}${_unitcheck_extra} --exact -- ${_unitcheck_quoted_name})\n")
    if(_unitcheck_ignored)
        string(APPEND _unitcheck_code
            "set_tests_properties(${_unitcheck_test} PROPERTIES DISABLED TRUE)\n")
    endif()
    if(NOT _unitcheck_properties STREQUAL "")
        string(APPEND _unitcheck_code
            "set_tests_properties(${_unitcheck_test} PROPERTIES${_unitcheck_properties})\n")
    endif()
endwhile()
file(WRITE "${_unitcheck_tests_file}" "${_unitcheck_code}")
