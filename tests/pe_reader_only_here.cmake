# Only pe/ reads PE files: no other source includes LLVM's COFF headers or
# its object-file reader, or works out a PE header offset by hand.
#   cmake -DSOURCE_DIR=<checkout> -P pe_reader_only_here.cmake
set(forbidden
  "llvm/Object/COFF\\.h"
  "llvm/BinaryFormat/COFF\\.h"
  "llvm/Object/ObjectFile\\.h"
  "COFFObjectFile"
  "createObjectFile"
  "AddressOfNewExeHeader"
  "e_lfanew[ ]*[-+]"
  "[[][ ]*0x3[cC][ ]*[]]"
  ",[ ]*0x3[cC][ ]*[)]")
list(JOIN forbidden "|" pattern)

file(GLOB top RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(sources)
foreach(entry ${top})
  if(entry MATCHES "^(build|pe|\\..*)$" OR NOT IS_DIRECTORY ${SOURCE_DIR}/${entry})
    continue()
  endif()
  file(GLOB_RECURSE found ${SOURCE_DIR}/${entry}/*.cpp ${SOURCE_DIR}/${entry}/*.h)
  list(APPEND sources ${found})
endforeach()

set(offenders)
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "${pattern}")
  if(lines)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    list(APPEND offenders "${name}: ${lines}")
  endif()
endforeach()
list(LENGTH sources count)
if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "PE files are read outside pe/:\n  ${shown}")
endif()
message(STATUS "${count} sources outside pe/ read no PE header by hand")
