# Compiles the README's C# snippet inside a Main and runs it against the simulated kit, so the
# five lines a new user copies keep working; USING.txt in the Windows package shows the same
# lines and is checked to hold them.
#   -DREADME -DUSING -DMCS -DMONO -DBINDING -DWORK
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/readme_block.cmake)
file(READ ${README} readme)
quelbrin_readme_block("${readme}" "```csharp\n" "```" snippet)

file(READ ${USING} using)
string(REPLACE "\n" "\n    " indented "    ${snippet}")
string(REGEX REPLACE "    $" "" indented "${indented}")
string(FIND "${using}" "${indented}" at)
if(at LESS 0)
  message(FATAL_ERROR "USING.txt does not show the README's C# snippet:\n${indented}")
endif()

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/Snippet.cs "using System;\nstatic class Snippet {\n static void Main() {\n"
  "${snippet}"
  " Console.WriteLine(\"snippet done\");\n }\n}\n")
execute_process(COMMAND ${MCS} -warnaserror -nowarn:168,219 -r:${BINDING} -out:${WORK}/Snippet.exe
  ${WORK}/Snippet.cs RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C# snippet does not compile:\n${out}${err}")
endif()
get_filename_component(dir ${BINDING} DIRECTORY)
file(COPY ${BINDING} ${dir}/Quelbrin.Net.dll.config DESTINATION ${WORK})
execute_process(COMMAND ${MONO} ${WORK}/Snippet.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "snippet done")
  message(FATAL_ERROR "the README's C# snippet failed (exit ${rc}):\n${out}${err}")
endif()
