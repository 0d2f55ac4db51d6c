# quelbrin_readme_block(<text> <open> <close> <out>)
#   Sets <out> to what lies in <text> between the first <open> and the first <close> after
#   it: a README's fenced block (open "```c\n", close "```") or an example's marked part.
#   Either marker missing is a fatal error naming it.
function(quelbrin_readme_block text open close out)
  string(FIND "${text}" "${open}" start)
  if(start LESS 0)
    message(FATAL_ERROR "no \"${open}\" found")
  endif()
  string(LENGTH "${open}" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "${close}" end)
  if(end LESS 0)
    message(FATAL_ERROR "no \"${close}\" found after \"${open}\"")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} inner)
  set(${out} "${inner}" PARENT_SCOPE)
endfunction()
