# Installs the native build into a scratch prefix, builds the example in a separate
# project that finds the library with find_package(Quelbrin), and runs it.
#   -DBUILD_DIR -DSOURCE_DIR
cmake_minimum_required(VERSION 3.25)
set(work ${BUILD_DIR}/install_consumer)
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/abi/consumer -B ${work}/build
  -G Ninja -DCMAKE_PREFIX_PATH=${work}/prefix -DEXAMPLE=${SOURCE_DIR}/examples/first_acquisition.c
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer does not configure: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/build RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer does not build: ${out} ${err}")
endif()
execute_process(COMMAND ${work}/build/consumer 3000 OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "3000 samples of channel 0")
  message(FATAL_ERROR "the installed library said: ${out} (exit ${rc})")
endif()
message(STATUS "installed library works: ${out}")
