# Installation and the Windows package.
#
# Windows: `cmake --build build/win32 --target package_windows` makes, in build/win32/package/,
#   quelbrin-<version>-win32.zip (the layout packaging/windows/README.txt describes, its
#   binaries stripped, SHA256SUMS.txt of every file in it) and
#   quelbrin-<version>-win32-symbols.zip (their .debug files, at the same paths).
# Linux: `cmake --install build/native --prefix DIR` installs the library with the libusb
#   kit beside it, the simulated kit in a folder of its own, its header and a CMake package
#   (find_package(Quelbrin) -> Quelbrin::quelbrin).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(QUELBRIN_INSTALL_SIM_KIT_DIR ${CMAKE_INSTALL_LIBDIR}/quelbrin/kits/sim)

install(FILES ${PROJECT_SOURCE_DIR}/include/quelbrin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(package_arch win32)
    set(msvc_machine i386)
    set(QUELBRIN_PACKAGE_BITS 32)
    set(QUELBRIN_MSVC_PROMPT x86)
    set(QUELBRIN_DOTNET_PLATFORM x86)
  else()
    set(package_arch win64)
    set(msvc_machine i386:x86-64)
    set(QUELBRIN_PACKAGE_BITS 64)
    set(QUELBRIN_MSVC_PROMPT x64)
    set(QUELBRIN_DOTNET_PLATFORM x64)
  endif()
  set(package_name quelbrin-${PROJECT_VERSION}-${package_arch})
  set(QUELBRIN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(QUELBRIN_PACKAGE_NAME ${package_name})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
    ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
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

  # What a user unpacks: the library and what builds against it, the tool, the examples as
  # source with the C one prebuilt, the .NET binding, and the simulated kit in a folder of
  # its own, which the vendor's WDAPI1021.dll replaces for real modules.
  set(release_programs quelbrin)
  foreach(target quelbrin_cli first_acquisition)
    if(TARGET ${target})
      list(APPEND release_programs ${target})
    endif()
  endforeach()
  install(TARGETS ${release_programs} RUNTIME DESTINATION bin)
  install(FILES ${quelbrin_def} ${PROJECT_BINARY_DIR}/lib/libquelbrin.a ${msvc_implib}
    DESTINATION lib)
  install(TARGETS wdapi1021 RUNTIME DESTINATION sim)
  if(EXISTS ${PROJECT_SOURCE_DIR}/include/quelbrin.hpp)
    install(FILES ${PROJECT_SOURCE_DIR}/include/quelbrin.hpp DESTINATION include)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt
    ${PROJECT_SOURCE_DIR}/packaging/USING.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . RENAME CHANGELOG.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/first_acquisition.c DESTINATION examples)
  if(EXISTS ${PROJECT_SOURCE_DIR}/examples/stream.cpp)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/stream.cpp DESTINATION examples)
  endif()
  if(TARGET dotnet_binding)
    install(FILES ${QUELBRIN_DOTNET_DIR}/Quelbrin.Net.dll ${QUELBRIN_DOTNET_DIR}/Quelbrin.Net.xml
      ${PROJECT_SOURCE_DIR}/bindings/dotnet/Quelbrin.cs DESTINATION dotnet)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/dotnet/FirstAcquisition.cs DESTINATION examples)
  endif()

  # A build ID in every release binary ties it to its .debug file in the symbols archive.
  foreach(target wdapi1021 ${release_programs})
    target_link_options(${target} PRIVATE -Wl,--build-id)
  endforeach()

  set(package_root ${PROJECT_BINARY_DIR}/package)
  find_program(QUELBRIN_OBJCOPY NAMES ${QUELBRIN_MINGW_PREFIX}-objcopy REQUIRED)
  add_custom_target(package_windows
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPACKAGE_ROOT=${package_root}
            -DNAME=${package_name} -DOBJCOPY=${QUELBRIN_OBJCOPY}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_package.cmake
    COMMENT "Packaging ${package_name}"
    VERBATIM)
  add_dependencies(package_windows wdapi1021 quelbrin_implib quelbrin_msvc_implib ${release_programs})
  if(TARGET dotnet_binding)
    add_dependencies(package_windows dotnet_binding)
  endif()
  set(QUELBRIN_PACKAGE_ROOT ${package_root} CACHE INTERNAL "")
  set(QUELBRIN_PACKAGE_NAME ${package_name} CACHE INTERNAL "")
else()
  install(TARGETS quelbrin EXPORT QuelbrinTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The system's kit, beside the library where its run path finds it, is the libusb kit for
  # real modules: installing the product never makes a simulated module appear. The
  # simulated kit lies in a folder of its own, used only when asked for with
  # LD_LIBRARY_PATH=<prefix>/lib/quelbrin/kits/sim.
  install(TARGETS wdapi1021 LIBRARY DESTINATION ${QUELBRIN_INSTALL_SIM_KIT_DIR})
  if(TARGET wdapi1021_libusb)
    install(TARGETS wdapi1021_libusb LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(STATUS "Installing without the libusb kit: the installed library finds a kit "
      "only where one is chosen (LD_LIBRARY_PATH), the simulated one in "
      "${QUELBRIN_INSTALL_SIM_KIT_DIR}")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/sim/include/quelbrin_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/include/quelbrin.hpp)
    install(FILES ${PROJECT_SOURCE_DIR}/include/quelbrin.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()

  # quelbrin.remote's reader of served modules, with its C interface, beside the library.
  if(TARGET quelbrin_remote)
    install(TARGETS quelbrin_remote LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/quelbrin/remote/quelbrin_remote.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()

  # The tool finds the library beside it in any prefix.
  if(TARGET quelbrin_cli)
    file(RELATIVE_PATH cli_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(quelbrin_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${cli_to_lib}")
    install(TARGETS quelbrin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()

  # pkg-config: `cc prog.c $(pkg-config --cflags --libs quelbrin)`. Written when installing,
  # so that it names the prefix installed into (`cmake --install --prefix`, or /usr in the
  # Debian package).
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(QUELBRIN_PC_PREFIX "@QUELBRIN_PC_PREFIX@")  # filled in when installing
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quelbrin.pc.in ${PROJECT_BINARY_DIR}/quelbrin.pc.in @ONLY)
  install(CODE "
    set(QUELBRIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pc_dir}/quelbrin.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(${PROJECT_BINARY_DIR}/quelbrin.pc.in \${pc} @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${pc})")

  # The Python package, laid out as in the wheel: the package folder holds the library and
  # the kit, here as links to the installed ones (the system's kit, the libusb one), so
  # `import quelbrin` finds them in any prefix. Debian's python3 reads lib/python3/dist-packages under /usr.
  set(QUELBRIN_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Where cmake --install puts the Python package, relative to the prefix")
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/quelbrin/__init__.py)
    set(py_dir ${QUELBRIN_INSTALL_PYTHONDIR}/quelbrin)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quelbrin/ DESTINATION ${py_dir}
      FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
    file(RELATIVE_PATH py_to_lib /p/${py_dir} /p/${CMAKE_INSTALL_LIBDIR})
    string(REGEX REPLACE "/$" "" py_to_lib "${py_to_lib}")
    set(links ${PROJECT_BINARY_DIR}/python_links)
    file(MAKE_DIRECTORY ${links})
    set(py_natives libquelbrin.so libwdapi1021.so)
    if(TARGET quelbrin_remote)
      list(APPEND py_natives libquelbrin_remote.so)
    endif()
    foreach(name ${py_natives})
      file(CREATE_LINK ${py_to_lib}/${name} ${links}/${name} SYMBOLIC)
      install(FILES ${links}/${name} DESTINATION ${py_dir})
    endforeach()
  endif()
  # The Debian package: `cpack --config build/native/CPackConfig.cmake -G DEB` makes
  # quelbrin_<version>_amd64.deb, which `apt-get install ./quelbrin_*.deb` installs under /usr.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quelbrin)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "Quelbrin maintainers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "host library for Quelbrin USB analogue-input modules, with its tool and kits")
  set(CPACK_PACKAGE_DESCRIPTION "libquelbrin.so (the 15 functions of quelbrin.h), the quelbrin \
command-line tool, the libusb kit for real modules (the system's kit) with its udev rules, \
the simulated USB kit in /usr/lib/quelbrin/kits/sim (used only when chosen with \
LD_LIBRARY_PATH), the Python package, pkg-config and CMake files.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The kits are the package's own libraries: dpkg-shlibdeps finds them here (the libusb
  # kit first, the one the installed library loads).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/kits/libusb ${PROJECT_BINARY_DIR}/lib)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, pkg-config")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/prerm.in ${PROJECT_BINARY_DIR}/debian/prerm
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
  include(CPack)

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
