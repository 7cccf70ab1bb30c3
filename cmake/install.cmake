# Install rules: the shared library with its SONAME links (component
# Runtime), and for building programs against it the header, a pkg-config
# module and a CMake package (component Development), in the GNUInstallDirs
# layout under CMAKE_INSTALL_PREFIX or `cmake --install <build> --prefix <dir>`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEP_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zep_link" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
# What the library needs at run time, as pkg-config modules; the pkg-config
# module and the CMake package both declare them.
set(ZEP_RUNTIME_DEPS libcjson libenet)

install(TARGETS zep_link EXPORT zep_link_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zep_link.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT Development)

install(EXPORT zep_link_targets NAMESPACE zep_link:: FILE zep_linkTargets.cmake
        DESTINATION ${ZEP_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zep_linkConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/zep_linkConfig.cmake
                              INSTALL_DESTINATION ${ZEP_INSTALL_CMAKEDIR})
# Programs built for 1.x keep running on any later 1.x (the SONAME's number).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zep_linkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zep_linkConfig.cmake ${CMAKE_BINARY_DIR}/cmake/zep_linkConfigVersion.cmake
        DESTINATION ${ZEP_INSTALL_CMAKEDIR} COMPONENT Development)

# The pkg-config module is written at install time, so that its paths are
# those of the prefix actually installed to (`--prefix` included).
install(CODE "set(ZEP_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/zep_link.pc.in\")
set(ZEP_PC_OUT \"${CMAKE_BINARY_DIR}/cmake/zep_link.pc\")
set(ZEP_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(ZEP_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(ZEP_PC_VERSION \"${PROJECT_VERSION}\")
set(ZEP_PC_REQUIRES \"${ZEP_RUNTIME_DEPS}\")" COMPONENT Development)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_pc.cmake COMPONENT Development)
