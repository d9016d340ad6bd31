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

# What a link from C needs besides the archives: the C++ runtime they are written against.
list(TRANSFORM QUARLIN_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE quarlin_pc_cxx_runtime)
list(JOIN quarlin_pc_cxx_runtime " " quarlin_pc_cxx_runtime)

set(quarlin_pc_packages quarlin)
if(QUARLIN_BUILD_CHECKS)
    list(APPEND quarlin_pc_packages unitcheck)
endif()
foreach(package IN LISTS quarlin_pc_packages)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${package}.pc.in
        ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
