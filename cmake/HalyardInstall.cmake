# `cmake --install` puts the executables, the static library, its public headers and a package
# config in place, so another project can find_package(Halyard) and link Halyard::halyard.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS halyard EXPORT HalyardTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(_dir util tl tl/schema crypto session client text)
    file(GLOB _headers "${PROJECT_SOURCE_DIR}/halyard/${_dir}/*.h")
    install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halyard/${_dir})
endforeach()

foreach(_exe brightwave-announce halyard-testdc halyard-tl)
    if(TARGET ${_exe})
        install(TARGETS ${_exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

install(EXPORT HalyardTargets NAMESPACE Halyard:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Halyard)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HalyardConfig.cmake.in
    ${PROJECT_BINARY_DIR}/HalyardConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Halyard)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalyardConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalyardConfig.cmake ${PROJECT_BINARY_DIR}/HalyardConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Halyard)
