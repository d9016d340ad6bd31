# quarlin.pc and unitcheck.pc. They locate the prefix from where they are installed, so a prefix
# chosen at install time (cmake --install --prefix) needs no reconfigure.
file(RELATIVE_PATH quarlin_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" quarlin_pc_up "${quarlin_pc_up}")
set(quarlin_pc_prefix "\${pcfiledir}/${quarlin_pc_up}")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(quarlin_pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(quarlin_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()

# What a link from C needs besides the archives: the C++ runtime they are written against,
# libstdc++ or LLVM's libc++.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() {}" QUARLIN_WITH_LIBCXX)
if(QUARLIN_WITH_LIBCXX)
    set(quarlin_pc_cxx_runtime "-lc++ -lm")
else()
    set(quarlin_pc_cxx_runtime "-lstdc++ -lm")
endif()
get_target_property(quarlin_type quarlin TYPE)
if(quarlin_type STREQUAL "STATIC_LIBRARY")
    # With only the archive installed, a plain `pkg-config --libs` link needs the runtime too.
    set(quarlin_pc_libs_runtime " ${quarlin_pc_cxx_runtime}")
else()
    set(quarlin_pc_libs_runtime "")
endif()

foreach(package quarlin unitcheck)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${package}.pc.in
        ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
