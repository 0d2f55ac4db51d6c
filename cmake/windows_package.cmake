# Makes the Windows package from a build: installs it into PACKAGE_ROOT/NAME, moves the
# debug information of every native binary into PACKAGE_ROOT/NAME-symbols/NAME/<path>.debug
# (the binary keeps a debug link to it, and both keep the build ID), writes SHA256SUMS.txt of
# every file, and zips both folders.
#   cmake -DBUILD_DIR -DPACKAGE_ROOT -DNAME -DOBJCOPY -P windows_package.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR PACKAGE_ROOT NAME OBJCOPY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(package ${PACKAGE_ROOT}/${NAME})
set(symbols_root ${PACKAGE_ROOT}/${NAME}-symbols)
set(symbols ${symbols_root}/${NAME})
file(REMOVE_RECURSE ${package} ${symbols_root})
file(REMOVE ${PACKAGE_ROOT}/${NAME}.zip ${PACKAGE_ROOT}/${NAME}-symbols.zip)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${package}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing into ${package} failed")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${err}")
  endif()
endfunction()

# The .NET assembly is IL, not a native binary: it has nothing to strip.
file(GLOB_RECURSE binaries RELATIVE ${package} ${package}/bin/*.dll ${package}/bin/*.exe
  ${package}/sim/*.dll)
foreach(binary IN LISTS binaries)
  get_filename_component(dir ${binary} DIRECTORY)
  file(MAKE_DIRECTORY ${symbols}/${dir})
  set(debug ${symbols}/${binary}.debug)
  run(${OBJCOPY} --only-keep-debug ${package}/${binary} ${debug})
  run(${OBJCOPY} --strip-all ${package}/${binary})
  run(${OBJCOPY} --add-gnu-debuglink=${debug} ${package}/${binary})
endforeach()

# sha256sum's format, forward slashes, sorted: `sha256sum -c SHA256SUMS.txt` checks it, and
# on Windows `certutil -hashfile FILE SHA256` shows each value.
file(GLOB_RECURSE files RELATIVE ${package} ${package}/*)
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 ${package}/${f} hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE ${package}/SHA256SUMS.txt "${sums}")

run(${CMAKE_COMMAND} -E chdir ${PACKAGE_ROOT} ${CMAKE_COMMAND} -E tar cf ${NAME}.zip --format=zip ${NAME})
run(${CMAKE_COMMAND} -E chdir ${symbols_root}
  ${CMAKE_COMMAND} -E tar cf ${PACKAGE_ROOT}/${NAME}-symbols.zip --format=zip ${NAME})
message(STATUS "${PACKAGE_ROOT}/${NAME}.zip, ${PACKAGE_ROOT}/${NAME}-symbols.zip")
