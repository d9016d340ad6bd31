# Script mode: one way of using quarlin from outside, chosen by STEP.
#   install-static     install this build (static libraries) into WORK_DIR/static
#   build-shared       build quarlin with BUILD_SHARED_LIBS=ON, install it into WORK_DIR/shared,
#                      and check its SONAME and exported symbols
#   cmake-static, cmake-shared   find_package(quarlin) from the app in APP_DIR
#   add-subdirectory   quarlin built from source inside another project
#   pkg-config         C++ and C programs built with pkg-config alone
#   discover           find_package(unitcheck) alone, and unitcheck_discover_checks
cmake_minimum_required(VERSION 3.25)

function(step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
endfunction()

function(output variable)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
    set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# A sanitized build's archives need the sanitizer runtimes in every program linked with them.
set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()
# The build's own toolchain (another C++ library, another target) for every consumer build too.
set(toolchain "")
if(TOOLCHAIN)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
separate_arguments(cxx_build_flags UNIX_COMMAND "${CXX_FLAGS} ${CXX_LINK_FLAGS}")
set(consumer_configure -G Ninja -DCMAKE_BUILD_TYPE=Release ${toolchain}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${flags}")
set(static_prefix ${WORK_DIR}/static)
set(shared_prefix ${WORK_DIR}/shared)

# The exported symbols of a shared quarlin: the C API and namespace quarlin, nothing else.
function(check_exports library)
    output(soname ${OBJDUMP} -p ${library})
    if(NOT soname MATCHES "SONAME +libquarlin\\.so\\.${VERSION_MAJOR}\n")
        message(FATAL_ERROR "${library} lacks the SONAME libquarlin.so.${VERSION_MAJOR}")
    endif()
    # Matched on the whole text: demangled names hold brackets that CMake lists would split on.
    output(symbols ${NM} -D --defined-only -C ${library})
    set(symbols "\n${symbols}\n")
    string(REGEX REPLACE "\n[0-9a-f]+ [A-Za-z] (quarlin_[a-z0-9_]+|quarlin::[^\n]+)" "" others
        "${symbols}")
    string(STRIP "${others}" others)
    if(NOT others STREQUAL "")
        message(FATAL_ERROR "${library} exports symbols of no API:\n${others}")
    endif()
    foreach(expected apply_relocation apply_relocations check_relocation check_relocations
                     read_field read_u8 read_u16 read_u32 read_u64 write align align_address
                     relocation_info relocation_kind version)
        if(NOT symbols MATCHES "\n[0-9a-f]+ T quarlin_${expected}\n")
            message(FATAL_ERROR "${library} does not export quarlin_${expected}")
        endif()
    endforeach()
    foreach(expected apply_relocations check_relocations)
        if(NOT symbols MATCHES "\n[0-9a-f]+ T quarlin::${expected}\\(")
            message(FATAL_ERROR "${library} does not export quarlin::${expected}")
        endif()
    endforeach()
endfunction()

if(STEP STREQUAL "install-static")
    file(REMOVE_RECURSE ${static_prefix})
    step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${static_prefix})

elseif(STEP STREQUAL "build-shared")
    # Built without sanitizers, so that an interpreter without their runtimes can load it. Its
    # build directory is kept between runs, so a second run rebuilds only what changed.
    file(REMOVE_RECURSE ${shared_prefix})
    step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/shared-build -G Ninja
         -DCMAKE_BUILD_TYPE=Release ${toolchain} -DCMAKE_CXX_COMPILER=${CXX}
         -DCMAKE_INSTALL_LIBDIR=${LIBDIR}
         -DBUILD_SHARED_LIBS=ON -DQUARLIN_WERROR=ON
         -DQUARLIN_BUILD_TESTS=OFF -DQUARLIN_BUILD_BENCH=OFF)
    step(${CMAKE_COMMAND} --build ${WORK_DIR}/shared-build)
    step(${CMAKE_COMMAND} --install ${WORK_DIR}/shared-build --prefix ${shared_prefix})
    check_exports(${shared_prefix}/${LIBDIR}/libquarlin.so.${VERSION_MAJOR})
    step(${shared_prefix}/bin/quarlin-checks --quiet)

elseif(STEP MATCHES "^cmake-(static|shared)$")
    set(prefix ${WORK_DIR}/${CMAKE_MATCH_1})
    set(app ${WORK_DIR}/app-${CMAKE_MATCH_1})
    file(REMOVE_RECURSE ${app})
    step(${CMAKE_COMMAND} -S ${APP_DIR} -B ${app} ${consumer_configure}
         -DCMAKE_PREFIX_PATH=${prefix})
    # The headers are compiled on their own once, against the static package.
    if(STEP STREQUAL "cmake-static")
        step(${CMAKE_COMMAND} --build ${app})
    else()
        step(${CMAKE_COMMAND} --build ${app} --target consumer)
    endif()
    step(${app}/consumer)
    output(dynamic ${OBJDUMP} -p ${app}/consumer)
    string(FIND "${dynamic}" "libquarlin.so" linked)
    if(STEP STREQUAL "cmake-shared" AND linked EQUAL -1)
        message(FATAL_ERROR "the consumer does not load libquarlin.so")
    elseif(STEP STREQUAL "cmake-static" AND NOT linked EQUAL -1)
        message(FATAL_ERROR "the consumer of the static package loads libquarlin.so")
    endif()

elseif(STEP STREQUAL "add-subdirectory")
    # Kept between runs, as build-shared's is.
    set(build ${WORK_DIR}/subdirectory)
    step(${CMAKE_COMMAND} -S ${APP_DIR}/../subdirectory -B ${build} ${consumer_configure}
         -DQUARLIN_SOURCE_DIR=${SOURCE_DIR} -DQUARLIN_SANITIZE=${SANITIZE})
    step(${CMAKE_COMMAND} --build ${build} --target c-consumer)
    step(${build}/c-consumer)

elseif(STEP STREQUAL "pkg-config")
    set(programs ${WORK_DIR}/pkg-config)
    file(REMOVE_RECURSE ${programs})
    file(MAKE_DIRECTORY ${programs})
    separate_arguments(flags UNIX_COMMAND "${flags}")

    # C++ against the static package, with the harness.
    set(ENV{PKG_CONFIG_PATH} ${static_prefix}/${LIBDIR}/pkgconfig)
    output(version ${PKG_CONFIG} --modversion quarlin)
    output(cxx_flags ${PKG_CONFIG} --cflags --libs quarlin unitcheck)
    separate_arguments(cxx_flags UNIX_COMMAND "${cxx_flags}")
    step(${CXX} -std=c++23 -Wall -Wextra -Werror ${flags} ${cxx_build_flags}
         "-DPACKAGE_VERSION=\"${version}\""
         ${APP_DIR}/main.cpp -o ${programs}/cxx ${cxx_flags})
    step(${programs}/cxx)

    # C, linked statically: with --static, and with the plain flags that a static-only install
    # must also make enough.
    set(c_app ${APP_DIR}/../c_app/main.c)
    foreach(mode --static --libs)
        output(c_flags ${PKG_CONFIG} --cflags --libs ${mode} quarlin)
        separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
        step(${CC} -std=c11 -pedantic -Wall -Wextra -Werror ${flags} ${c_app}
             -o ${programs}/c${mode} ${c_flags})
        step(${programs}/c${mode})
    endforeach()

    # C against the shared library.
    set(ENV{PKG_CONFIG_PATH} ${shared_prefix}/${LIBDIR}/pkgconfig)
    output(c_flags ${PKG_CONFIG} --cflags --libs quarlin)
    separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
    step(${CC} -std=c11 -pedantic -Wall -Wextra -Werror ${flags} ${c_app}
         -o ${programs}/c-shared ${c_flags} -Wl,-rpath,${shared_prefix}/${LIBDIR})
    step(${programs}/c-shared)

elseif(STEP STREQUAL "discover")
    # find_package(unitcheck) alone, and unitcheck_discover_checks: each check a CTest test.
    set(discover ${WORK_DIR}/discover)
    file(REMOVE_RECURSE ${discover})
    step(${CMAKE_COMMAND} -S ${DISCOVER_DIR} -B ${discover} -G Ninja
         ${consumer_configure} -DCMAKE_PREFIX_PATH=${static_prefix})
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
    # Not UTF-8: named as listed (U+FFFD) with the bytes, and run by the bytes.
    set(name_7 "byte � [6279746520ff]")
    set(run_7 "6279746520ff")
    set(name_8 "byte � fails [6279746520c3206661696c73]")
    set(run_8 "6279746520c3206661696c73")
    string(JSON count LENGTH "${shown}" tests)
    if(NOT count EQUAL 9)
        message(FATAL_ERROR "${count} tests registered, not 9:\n${shown}")
    endif()
    foreach(i RANGE 8)
        set(name "${name_${i}}")
        set(expected_run "${name}")
        set(selection "--fail-if-none")
        if(DEFINED run_${i})
            set(expected_run "${run_${i}}")
            set(selection "--hex-filters")
        endif()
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
        math(EXPR at "${arguments} - 4")
        string(JSON selected_by GET "${shown}" tests ${i} command ${at})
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
        if(NOT registered STREQUAL name OR NOT run_name STREQUAL expected_run
           OR NOT exact STREQUAL "--exact" OR NOT selected_by STREQUAL selection
           OR NOT timeout EQUAL 30 OR NOT "${found_disabled}" STREQUAL "${disabled}")
            message(FATAL_ERROR "test ${i} is '${registered}' running '${run_name}' after "
                "'${selected_by}' '${exact}', timeout '${timeout}', disabled '${found_disabled}'; "
                "expected '${name}' running '${expected_run}' after '${selection}', "
                "disabled '${disabled}'")
        endif()
    endforeach()

    # Every check's test passes but those of the failing ones, which fail: each ran its own check.
    execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${discover} -E "fails"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the passing checks' tests failed (${status})")
    endif()
    foreach(failing "^fails$" "^byte .* fails ")
        execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${discover} -R "${failing}"
            OUTPUT_QUIET RESULT_VARIABLE status)
        if(status EQUAL 0)
            message(FATAL_ERROR "the failing check's test ${failing} passed")
        endif()
    endforeach()
    message(STATUS "unitcheck_discover_checks registered ${count} checks")

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
