# Installation and the Windows package.
#
# Windows: `cmake --build build/win32 --target package_windows` lays out
#   build/win32/package/quelbrin-<version>-win32/  (and a .zip of it):
#     bin/QUELBRIN.dll, include/quelbrin.h, lib/quelbrin.def, lib/libquelbrin.a (MinGW),
#     lib/quelbrin.lib (MSVC), sim/WDAPI1021.dll (the simulated kit), USING.txt,
#     dotnet/Quelbrin.Net.dll (with its documentation and source), examples/FirstAcquisition.cs
# Linux: `cmake --install build/native --prefix DIR` installs the library, its header,
#   the simulated kit and a CMake package (find_package(Quelbrin) -> Quelbrin::quelbrin).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/quelbrin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(package_arch win32)
    set(msvc_machine i386)
  else()
    set(package_arch win64)
    set(msvc_machine i386:x86-64)
  endif()
  set(quelbrin_def ${PROJECT_BINARY_DIR}/src/quelbrin.def)
  set(msvc_implib ${PROJECT_BINARY_DIR}/lib/quelbrin.lib)
  find_program(QUELBRIN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(QUELBRIN_LLVM_DLLTOOL)
    # MSVC callers reference the decorated stdcall names too; -k keeps them out of the DLL.
    if(msvc_machine STREQUAL "i386")
      set(llvm_machine i386)
    else()
      set(llvm_machine i386:x86-64)
    endif()
    add_custom_command(OUTPUT ${msvc_implib}
      COMMAND ${QUELBRIN_LLVM_DLLTOOL} -k -m ${llvm_machine} -d ${quelbrin_def} -D QUELBRIN.dll -l ${msvc_implib}
      DEPENDS ${quelbrin_def} VERBATIM)
  else()
    add_custom_command(OUTPUT ${msvc_implib}
      COMMAND ${CMAKE_DLLTOOL} -k -m ${msvc_machine} -d ${quelbrin_def} -D QUELBRIN.dll -l ${msvc_implib}
      DEPENDS ${quelbrin_def} VERBATIM)
  endif()
  add_custom_target(quelbrin_msvc_implib ALL DEPENDS ${msvc_implib})

  install(TARGETS quelbrin RUNTIME DESTINATION bin)
  install(FILES ${quelbrin_def} ${PROJECT_BINARY_DIR}/lib/libquelbrin.a ${msvc_implib}
    DESTINATION lib)
  install(TARGETS wdapi1021 RUNTIME DESTINATION sim)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/USING.txt DESTINATION .)
  if(TARGET dotnet_binding)
    install(FILES ${QUELBRIN_DOTNET_DIR}/Quelbrin.Net.dll ${QUELBRIN_DOTNET_DIR}/Quelbrin.Net.xml
      ${PROJECT_SOURCE_DIR}/bindings/dotnet/Quelbrin.cs DESTINATION dotnet)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/dotnet/FirstAcquisition.cs DESTINATION examples)
  endif()

  set(package_name quelbrin-${PROJECT_VERSION}-${package_arch})
  set(package_root ${PROJECT_BINARY_DIR}/package)
  add_custom_target(package_windows
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${package_root}/${package_name} ${package_root}/${package_name}.zip
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${package_root}/${package_name}
    COMMAND ${CMAKE_COMMAND} -E chdir ${package_root}
            ${CMAKE_COMMAND} -E tar cf ${package_name}.zip --format=zip ${package_name}
    COMMENT "Packaging ${package_name}"
    VERBATIM)
  add_dependencies(package_windows quelbrin wdapi1021 quelbrin_implib quelbrin_msvc_implib)
  if(TARGET dotnet_binding)
    add_dependencies(package_windows dotnet_binding)
  endif()
  set(QUELBRIN_PACKAGE_DIR ${package_root}/${package_name} CACHE INTERNAL "")
else()
  install(TARGETS quelbrin EXPORT QuelbrinTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The kit the library was linked with; another libwdapi1021.so earlier on the loader's
  # path takes its place.
  install(TARGETS wdapi1021 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/sim/include/quelbrin_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT QuelbrinTargets NAMESPACE Quelbrin::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelbrin)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/QuelbrinConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuelbrinConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelbrin)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuelbrinConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/QuelbrinConfig.cmake
    ${PROJECT_BINARY_DIR}/QuelbrinConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelbrin)
endif()
