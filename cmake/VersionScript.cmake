# Turns the module definition (include/lumetta.def) into an ELF version
# script that makes exactly the listed names global, and the names of EXTRA
# (comma-separated: the functions this system's library offers beside the
# exports).
file(STRINGS ${DEF} lines)
set(names "")
set(in_exports FALSE)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^EXPORTS")
    set(in_exports TRUE)
    continue()
  endif()
  if(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    string(APPEND names "    ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
if(EXTRA)
  string(REPLACE "," ";" extra "${EXTRA}")
  foreach(name IN LISTS extra)
    string(APPEND names "    ${name};\n")
  endforeach()
endif()
# An anonymous version node: the names carry no version tag, so the dynamic
# symbol table holds the listed names and nothing else.
file(WRITE ${OUT} "{\n  global:\n${names}  local:\n    *;\n};\n")
