# Module-definition files and import libraries for our Windows DLLs.
#
# quelbrin_write_def(<def-file> <dll-name> <entry>...)
#   Each entry is NAME:ARGBYTES[:ORDINAL]. On 32-bit Windows the stdcall decoration
#   (@ARGBYTES) goes into the .def, and linking with --kill-at and import libraries made
#   by `dlltool -k` both strip it from the exported names, so callers link against the
#   decorated symbol while the DLL exports the plain name. A NAME:cdecl entry is a plain
#   C function.
function(quelbrin_write_def def_file dll_name)
  set(text "LIBRARY ${dll_name}\nEXPORTS\n")
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 bytes)
    set(line "${name}")
    if(NOT bytes STREQUAL "cdecl" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      string(APPEND line "@${bytes}")
    endif()
    list(LENGTH parts n)
    if(n GREATER 2)
      list(GET parts 2 ordinal)
      string(APPEND line " @${ordinal}")
    endif()
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE "${def_file}.in" "${text}")
  configure_file("${def_file}.in" "${def_file}" COPYONLY)
endfunction()

# quelbrin_import_library(<target> <def-file> <dll-name> <implib>)
#   Builds <implib> from the .def with dlltool -k, as a custom target <target>.
function(quelbrin_import_library target def_file dll_name implib)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  add_custom_command(OUTPUT "${implib}"
    COMMAND ${CMAKE_DLLTOOL} -k -m ${machine} -d "${def_file}" -D ${dll_name} -l "${implib}"
    DEPENDS "${def_file}" VERBATIM)
  add_custom_target(${target} DEPENDS "${implib}")
endfunction()
