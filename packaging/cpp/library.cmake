# The C++ library's install rules: `cmake --install` puts the engine in
# lib/libtarnfit.a, its interface in include/tarnfit/ (tarnfit.h, and
# version.h made here) and a CMake package in lib/cmake/tarnfit, so that
#   find_package(tarnfit 0.2 REQUIRED)
#   target_link_libraries(app PRIVATE tarnfit::tarnfit)
# builds against it.  The component is "dev"; the Debian package of the CLI
# leaves it out.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tarnfit_engine PROPERTIES OUTPUT_NAME tarnfit EXPORT_NAME tarnfit)
target_include_directories(tarnfit_engine INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(tarnfit::tarnfit ALIAS tarnfit_engine)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/include/tarnfit/version.h @ONLY)

set(tarnfit_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarnfit)
install(TARGETS tarnfit_engine EXPORT tarnfitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/fit/api/tarnfit.h ${CMAKE_BINARY_DIR}/include/tarnfit/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnfit COMPONENT dev)
install(EXPORT tarnfitTargets NAMESPACE tarnfit:: DESTINATION ${tarnfit_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnfitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tarnfitConfig.cmake INSTALL_DESTINATION ${tarnfit_cmake_dir})
# 0.x: a minor version may change the interface, so only the same minor
# version answers find_package(tarnfit 0.2).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tarnfitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tarnfitConfig.cmake ${CMAKE_BINARY_DIR}/tarnfitConfigVersion.cmake
        DESTINATION ${tarnfit_cmake_dir} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnfit
        COMPONENT dev)
