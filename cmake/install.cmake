# Installation: the public header, the shipped library, kdxhost and kdxpack, a CMake package
# (find_package(kdx30952) gives the imported target kdx30952::kdx30952) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/kdx30952.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(tool IN ITEMS kdxhost kdxpack)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kdx30952)
  set(kdx_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kdx30952)
  # The installed target carries the header's folder for its consumers.
  target_include_directories(kdx30952 INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # On Windows the DLL goes beside the programs (bin/), its import library into lib/.
  install(TARGETS kdx30952 EXPORT kdx30952Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT kdx30952Targets NAMESPACE kdx30952:: DESTINATION ${kdx_package_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/kdx30952Config.cmake.in
                                ${PROJECT_BINARY_DIR}/package/kdx30952Config.cmake
                                INSTALL_DESTINATION ${kdx_package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kdx30952ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/kdx30952Config.cmake
                ${PROJECT_BINARY_DIR}/package/kdx30952ConfigVersion.cmake
          DESTINATION ${kdx_package_dir})
  # The .pc file names the prefix the package is installed under (`cmake --install --prefix`
  # included), so the flags it gives are plain paths; it is written when the install runs.
  install(CODE "
    set(KDX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/package/kdx30952.pc.in\"
                   \"${PROJECT_BINARY_DIR}/package/kdx30952.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/package/kdx30952.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
