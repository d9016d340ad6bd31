# quarlin_add_library(NAME SOURCES...): NAME_static and NAME_shared from the same sources, each
# with the file name libNAME, and NAME and NAME::NAME as the kind BUILD_SHARED_LIBS picks. The
# other kind is built only where it is installed (QUARLIN_INSTALL), so that one install holds
# both while a project that builds quarlin inside its own builds one.

include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() {}
]] QUARLIN_WITH_LIBCXX)
# What a program linked by a C compiler needs beside the archives: the C++ runtime they use.
if(QUARLIN_WITH_LIBCXX)
    set(QUARLIN_CXX_RUNTIME c++ m)
else()
    set(QUARLIN_CXX_RUNTIME stdc++ m)
endif()

if(BUILD_SHARED_LIBS)
    set(quarlin_main_kind shared)
    set(quarlin_other_kind static)
else()
    set(quarlin_main_kind static)
    set(quarlin_other_kind shared)
endif()

function(quarlin_add_library name)
    set(kinds ${quarlin_main_kind})
    if(QUARLIN_INSTALL)
        list(APPEND kinds ${quarlin_other_kind})
    endif()
    foreach(kind IN LISTS kinds)
        string(TOUPPER ${kind} type)
        set(target ${name}_${kind})
        add_library(${target} ${type} ${ARGN})
        set_target_properties(${target} PROPERTIES
            OUTPUT_NAME ${name}
            EXPORT_NAME ${target}
            POSITION_INDEPENDENT_CODE ON
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
        target_compile_features(${target} PUBLIC cxx_std_23)
        quarlin_warnings(${target})
        if(kind STREQUAL "static")
            target_link_libraries(${target} INTERFACE
                "$<$<LINK_LANGUAGE:C>:${QUARLIN_CXX_RUNTIME}>")
        else()
            set_target_properties(${target} PROPERTIES
                VERSION ${PROJECT_VERSION}
                SOVERSION ${PROJECT_VERSION_MAJOR})
        endif()
    endforeach()
    add_library(${name} ALIAS ${name}_${quarlin_main_kind})
    add_library(${name}::${name} ALIAS ${name}_${quarlin_main_kind})
    set(${name}_kinds ${kinds} PARENT_SCOPE)
endfunction()
