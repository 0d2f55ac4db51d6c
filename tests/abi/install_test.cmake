# Installs the native build into a scratch prefix and uses it as a customer would: the
# example built by a CMake project through find_package(Quelbrin) and by a Makefile through
# pkg-config alone, the installed tool, and the installed Python package. The installed
# system's kit is the libusb one (SYSTEM_KIT libusb, or none when it was not built); the
# simulated module is there only where the simulated kit is chosen with LD_LIBRARY_PATH.
#   -DBUILD_DIR -DSOURCE_DIR -DLIBDIR -DPYTHONDIR -DPYTHON -DSYSTEM_KIT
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
set(prefix ${work}/prefix)
set(sim_kit LD_LIBRARY_PATH=${prefix}/${LIBDIR}/quelbrin/kits/sim)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${sim_kit} ${work}/build/consumer 3000
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "3000 samples of channel 0")
  message(FATAL_ERROR "the installed library said: ${out} (exit ${rc})")
endif()

# A Makefile with nothing but pkg-config's answer, and make's own rule.
file(MAKE_DIRECTORY ${work}/make)
file(COPY ${SOURCE_DIR}/examples/first_acquisition.c DESTINATION ${work}/make)
file(WRITE ${work}/make/Makefile
  "CFLAGS += $(shell pkg-config --cflags quelbrin)\nLDLIBS += $(shell pkg-config --libs quelbrin)\n"
  "first_acquisition: first_acquisition.c\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
  make -C ${work}/make RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example does not build with pkg-config: ${out} ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env
  ${sim_kit}:${prefix}/${LIBDIR} ${work}/make/first_acquisition 3000 OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "3000 samples of channel 0")
  message(FATAL_ERROR "the pkg-config build said: ${out} (exit ${rc})")
endif()

# The tool finds its library from its own place, and the simulated kit where it is chosen.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${sim_kit} ${prefix}/bin/quelbrin list
  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^0[\n ]")
  message(FATAL_ERROR "the installed quelbrin list with the simulated kit said: ${out} ${err} (exit ${rc})")
endif()

# The Python package finds the installed library through its own folder: with the system's
# kit, which says it is the libusb kit, and with the simulated kit where it is chosen.
set(python_env --unset=QUELBRIN_LIBRARY PYTHONPATH=${prefix}/${PYTHONDIR} PYTHONDONTWRITEBYTECODE=1)
if(SYSTEM_KIT STREQUAL "libusb")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${python_env}
    ${PYTHON} ${SOURCE_DIR}/tests/abi/installed_python.py ${prefix} system
    WORKING_DIRECTORY ${work} OUTPUT_VARIABLE system_out RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed Python package with the system's kit said: ${system_out} ${err} (exit ${rc})")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${sim_kit} ${python_env}
  ${PYTHON} ${SOURCE_DIR}/tests/abi/installed_python.py ${prefix}
  WORKING_DIRECTORY ${work} OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed Python package with the simulated kit said: ${out} ${err} (exit ${rc})")
endif()
message(STATUS "installed library, pkg-config, tool and Python package work: ${system_out}${out}")
