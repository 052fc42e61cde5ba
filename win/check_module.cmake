# cmake -DOBJDUMP=... -DMODULE=... -P check_module.cmake: fails unless the
# module exports mexFunction alone and imports only from KERNEL32, msvcrt,
# libmx and libmex.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(dlls)
foreach(line ${lines})
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  list(APPEND dlls ${dll})
endforeach()
list(SORT dlls)
if(NOT dlls STREQUAL "kernel32.dll;libmex.dll;libmx.dll;msvcrt.dll")
  message(FATAL_ERROR "the module imports from: ${dlls}")
endif()

# The export table lists one "[ordinal] name" line per exported name.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)" table "${dump}")
string(REGEX MATCHALL "\\][ \t]+[^ \t\n]+" names "${CMAKE_MATCH_1}")
list(TRANSFORM names REPLACE "\\][ \t]+" "")
if(NOT names STREQUAL "mexFunction")
  message(FATAL_ERROR "the module exports: ${names}")
endif()
message(STATUS "imports from ${dlls}; exports mexFunction")
