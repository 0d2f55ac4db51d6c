# Builds the wheel offline: stages the package with the native library and its kit, then
# runs Python's build frontend without isolation (only the installed setuptools and wheel).
# cmake -DSOURCE=python-dir -DSTAGE=dir -DOUTDIR=dir -DLIBRARY=file -DKIT=file
#       -DFAMILY=linux|win -DVERSION=x.y.z -DPYTHON=python3 [-DSTRIP=strip] [-DREMOTE=file]
#       -P wheel.cmake
# REMOTE, on Linux: libquelbrin_remote.so for quelbrin.remote, beside the library.
foreach(var SOURCE STAGE OUTDIR LIBRARY KIT FAMILY VERSION PYTHON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "wheel.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/quelbrin)
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/setup.py ${SOURCE}/README.md DESTINATION ${STAGE})
file(GLOB sources ${SOURCE}/quelbrin/*.py)
file(COPY ${sources} DESTINATION ${STAGE}/quelbrin)

if(FAMILY STREQUAL "linux")
  # Beside the library, as in an installed prefix: its run path $ORIGIN finds the kit after
  # LD_LIBRARY_PATH, so a kit chosen there (the libusb kit) still comes first.
  file(COPY ${LIBRARY} ${KIT} DESTINATION ${STAGE}/quelbrin)
  get_filename_component(name ${LIBRARY} NAME)
  file(RPATH_SET FILE ${STAGE}/quelbrin/${name} NEW_RPATH "$ORIGIN")
  set(natives ${STAGE}/quelbrin/${name} ${STAGE}/quelbrin/libwdapi1021.so)
  if(REMOTE)
    file(COPY ${REMOTE} DESTINATION ${STAGE}/quelbrin)
    get_filename_component(remote_name ${REMOTE} NAME)
    list(APPEND natives ${STAGE}/quelbrin/${remote_name})
  endif()
else()
  # In a folder of its own, as in the Windows package: the loader takes it only where
  # Windows finds no kit of its own (the vendor's).
  file(COPY ${LIBRARY} DESTINATION ${STAGE}/quelbrin)
  file(COPY ${KIT} DESTINATION ${STAGE}/quelbrin/sim)
  set(natives ${STAGE}/quelbrin/QUELBRIN.dll ${STAGE}/quelbrin/sim/WDAPI1021.dll)
endif()
if(STRIP)
  foreach(f ${natives})
    execute_process(COMMAND ${STRIP} --strip-debug ${f} RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "${STRIP} --strip-debug ${f} failed")
    endif()
  endforeach()
endif()

file(GLOB old ${OUTDIR}/quelbrin-*.whl)
if(old)
  file(REMOVE ${old})
endif()
execute_process(COMMAND ${PYTHON} -m build --no-isolation --wheel --outdir ${OUTDIR} ${STAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "building the wheel failed:\n${out}")
endif()
file(GLOB made RELATIVE ${OUTDIR} ${OUTDIR}/quelbrin-*.whl)
if(NOT made MATCHES "^quelbrin-${VERSION}-py3-none-")
  message(FATAL_ERROR "made ${made}, not a wheel of version ${VERSION}: "
    "python/quelbrin/__init__.py and the project's version must agree")
endif()
message(STATUS "made ${OUTDIR}/${made}")
