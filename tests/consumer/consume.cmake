# Script mode: one way of using quarlin from outside, chosen by STEP.
#   install-static     install this build (static libraries) into WORK_DIR/static
#   build-shared       build quarlin with BUILD_SHARED_LIBS=ON, install it into WORK_DIR/shared,
#                      and check its SONAME and exported symbols
#   cmake-static, cmake-shared   find_package(quarlin) from the app in APP_DIR
#   add-subdirectory   quarlin built from source inside another project (and FetchContent)
#   c-project          a project in C alone against the installed package
#   python-installed, python-pip   the Python package over the shared install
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
                     relocation_info relocation_kind version apply_rel_relocations
                     check_rel_relocations diagnose_relocation describe_relocation_failure
                     describe_rel_relocation_failure each_failure each_rel_failure)
        if(NOT symbols MATCHES "\n[0-9a-f]+ T quarlin_${expected}\n")
            message(FATAL_ERROR "${library} does not export quarlin_${expected}")
        endif()
    endforeach()
    foreach(expected apply_relocations check_relocations apply_rel_relocations
                     check_rel_relocations diagnose_relocation describe_relocation_failure
                     describe_rel_relocation_failure)
        # A function that returns std::string carries the ABI tag in its demangled name.
        if(NOT symbols MATCHES "\n[0-9a-f]+ T quarlin::${expected}(\\[abi:cxx11\\])?\\(")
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
    # One install holds both kinds of each library.
    foreach(prefix ${shared_prefix} ${static_prefix})
        foreach(library libquarlin.a libquarlin.so.${VERSION_MAJOR} libunitcheck.a
                        libunitcheck.so.${VERSION_MAJOR})
            if(EXISTS ${static_prefix} AND NOT EXISTS ${prefix}/${LIBDIR}/${library})
                message(FATAL_ERROR "${prefix} holds no ${library}")
            endif()
        endforeach()
    endforeach()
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
    # A C project with quarlin inside: through add_subdirectory, installing nothing of quarlin;
    # through FetchContent with QUARLIN_INSTALL=ON, installing the library and its package but
    # no runner or harness. The build directories are kept between runs, as build-shared's is.
    foreach(via add_subdirectory fetchcontent)
        set(build ${WORK_DIR}/subproject-${via})
        set(prefix ${WORK_DIR}/subproject-${via}-install)
        set(install OFF)
        if(via STREQUAL "fetchcontent")
            set(install ON)
        endif()
        file(REMOVE_RECURSE ${prefix})
        step(${CMAKE_COMMAND} -S ${APP_DIR}/../subdirectory -B ${build} ${consumer_configure}
             -DQUARLIN_SOURCE_DIR=${SOURCE_DIR} -DQUARLIN_SANITIZE=${SANITIZE}
             -DQUARLIN_VIA=${via} -DQUARLIN_INSTALL=${install})
        step(${CMAKE_COMMAND} --build ${build})
        step(${build}/c-consumer)
        step(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
        file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
        list(FILTER installed EXCLUDE REGEX "^bin/c-consumer$")
        if(install)
            foreach(expected include/quarlin/quarlin.h ${LIBDIR}/libquarlin.a
                             ${LIBDIR}/libquarlin.so.${VERSION_MAJOR}
                             ${LIBDIR}/cmake/quarlin/quarlinConfig.cmake
                             ${LIBDIR}/pkgconfig/quarlin.pc)
                if(NOT expected IN_LIST installed)
                    message(FATAL_ERROR "QUARLIN_INSTALL=ON did not install ${expected}")
                endif()
            endforeach()
            list(FILTER installed INCLUDE REGEX "unitcheck|quarlin-checks")
        endif()
        if(installed)
            message(FATAL_ERROR "the parent's install (${via}) holds, unasked: ${installed}")
        endif()
    endforeach()

elseif(STEP STREQUAL "c-project")
    # A project in C alone, find_package(quarlin) against the install that holds both kinds:
    # quarlin::quarlin as built (static here) and QUARLIN_SHARED_LIBS=ON for the shared one.
    foreach(shared OFF ON)
        set(build ${WORK_DIR}/c-project-${shared})
        file(REMOVE_RECURSE ${build})
        step(${CMAKE_COMMAND} -S ${APP_DIR}/../c_project -B ${build} ${consumer_configure}
             -DCMAKE_PREFIX_PATH=${static_prefix} -DQUARLIN_SHARED_LIBS=${shared})
        step(${CMAKE_COMMAND} --build ${build})
        step(${build}/c-consumer)
        output(dynamic ${OBJDUMP} -p ${build}/c-consumer)
        string(FIND "${dynamic}" "libquarlin.so" linked)
        if(shared AND linked EQUAL -1)
            message(FATAL_ERROR "QUARLIN_SHARED_LIBS=ON did not link libquarlin.so")
        elseif(NOT shared AND NOT linked EQUAL -1)
            message(FATAL_ERROR "QUARLIN_SHARED_LIBS=OFF linked libquarlin.so")
        endif()
    endforeach()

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
         ${APP_DIR}/main.cpp -o ${programs}/cxx ${cxx_flags} -Wl,-rpath,${static_prefix}/${LIBDIR})
    step(${programs}/cxx)

    # C from both installs, each of which holds both libraries: --static links the archive, so
    # that the program needs no libquarlin.so; the plain flags link the shared library.
    set(c_app ${APP_DIR}/../c_app/main.c)
    foreach(prefix ${static_prefix} ${shared_prefix})
        get_filename_component(install ${prefix} NAME)
        set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
        foreach(mode --static --libs)
            set(program ${programs}/c-${install}${mode})
            output(c_flags ${PKG_CONFIG} --cflags --libs ${mode} quarlin)
            separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
            step(${CC} -std=c11 -pedantic -Wall -Wextra -Werror ${flags} ${c_app}
                 "-DPACKAGE_VERSION=\"${version}\"" -o ${program} ${c_flags}
                 -Wl,-rpath,${prefix}/${LIBDIR})
            step(${program})
            output(dynamic ${OBJDUMP} -p ${program})
            string(FIND "${dynamic}" "libquarlin.so" linked)
            if(mode STREQUAL "--static" AND NOT linked EQUAL -1)
                message(FATAL_ERROR "pkg-config --static linked libquarlin.so from ${install}")
            elseif(mode STREQUAL "--libs" AND linked EQUAL -1)
                message(FATAL_ERROR "pkg-config --libs did not link libquarlin.so from ${install}")
            endif()
        endforeach()
    endforeach()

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

elseif(STEP MATCHES "^python-(installed|pip)$")
    # The Python package over the shared install: as cmake --install put it beside the library,
    # or installed by pip into a venv from a copy of python/, the library found by pkg-config.
    # Either way it loads that install's library, with no LD_LIBRARY_PATH.
    set(library ${shared_prefix}/${LIBDIR}/libquarlin.so.${VERSION_MAJOR})
    set(python ${PYTHON})
    if(STEP STREQUAL "python-installed")
        set(path ${shared_prefix}/lib/python3/dist-packages)
    else()
        set(venv ${WORK_DIR}/venv)
        file(REMOVE_RECURSE ${venv} ${WORK_DIR}/pip-source)
        file(COPY ${SOURCE_DIR}/python/ DESTINATION ${WORK_DIR}/pip-source)
        file(REMOVE ${WORK_DIR}/pip-source/quarlin/_library.py)
        step(${PYTHON} -m venv --system-site-packages ${venv})
        set(ENV{PKG_CONFIG_PATH} ${shared_prefix}/${LIBDIR}/pkgconfig)
        step(${venv}/bin/python -m pip install --quiet --no-build-isolation --no-index
             ${WORK_DIR}/pip-source)
        set(python ${venv}/bin/python)
        set(path "")
    endif()
    unset(ENV{LD_LIBRARY_PATH})
    set(ENV{PYTHONPATH} "${path}")
    set(ENV{QUARLIN_EXPECTED_LIBRARY} ${library})
    step(${python} -m pytest -p no:cacheprovider -q ${SOURCE_DIR}/python/tests)

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
