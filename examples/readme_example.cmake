# Checks that the README's C example is the lines between the example's README markers,
# less their four columns of indentation.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/readme_block.cmake)

file(READ ${EXAMPLE} example)
quelbrin_readme_block("${example}" "/* README begin */\n" "    /* README end */" expected)
string(REPLACE "\n    " "\n" expected "\n${expected}")
string(SUBSTRING "${expected}" 1 -1 expected)
file(READ ${README} readme)
quelbrin_readme_block("${readme}" "```c\n" "```" shown)
if(NOT shown STREQUAL expected)
  message(FATAL_ERROR "The README's C example differs from ${EXAMPLE}'s README part:\n"
    "--- README\n${shown}--- example\n${expected}")
endif()
