# Writes a linker dynamic list of the functions and data a shared library
# defines and exports: cmake -DNM=nm -DLIBRARY=lib.so -DOUTPUT=list -P this.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE dump
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${dump}")
set(names)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; T, D, B, R (and lower case: none are exported)
  # for code and data, not the absolute version-node symbols (A).
  if(line MATCHES "^[0-9a-fA-F]+ [TDBRVWiu] ([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
set(text "{\n")
foreach(name IN LISTS names)
  string(APPEND text "  ${name};\n")
endforeach()
string(APPEND text "};\n")
# Rewritten only when it changes, so rsimg is not relinked for nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY)
