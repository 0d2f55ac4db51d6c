# Builds the Windows package and uses it as a customer would: the example program
# compiled against the package's header and MinGW import library alone, run under Wine
# with the package's DLL and its simulated kit.
#   -DBUILD_DIR -DPACKAGE_DIR -DCC -DEXAMPLE -DWINE
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target package_windows
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the package step failed")
endif()
set(files bin/QUELBRIN.dll include/quelbrin.h lib/quelbrin.def lib/libquelbrin.a
  lib/quelbrin.lib sim/WDAPI1021.dll USING.txt dotnet/Quelbrin.Net.dll dotnet/Quelbrin.Net.xml
  dotnet/Quelbrin.cs examples/FirstAcquisition.cs)
foreach(f IN LISTS files)
  if(NOT EXISTS ${PACKAGE_DIR}/${f})
    message(FATAL_ERROR "the package lacks ${f}")
  endif()
endforeach()
get_filename_component(name ${PACKAGE_DIR} NAME)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${PACKAGE_DIR}.zip OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
foreach(f IN LISTS files)
  string(FIND "${listing}" "${name}/${f}" at)
  if(NOT rc EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "the zip lacks ${f}")
  endif()
endforeach()

set(work ${BUILD_DIR}/package_consumer)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${CC} ${EXAMPLE} -I${PACKAGE_DIR}/include -L${PACKAGE_DIR}/lib -lquelbrin
  -static -o ${work}/consumer.exe RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example does not build against the package: ${err}")
endif()
file(COPY ${PACKAGE_DIR}/bin/QUELBRIN.dll ${PACKAGE_DIR}/sim/WDAPI1021.dll DESTINATION ${work})
execute_process(COMMAND ${WINE} ${work}/consumer.exe 3000 OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "3000 samples of channel 0")
  message(FATAL_ERROR "the example against the package said: ${out} (exit ${rc})")
endif()
message(STATUS "package ${name} works: ${out}")
