# Writes the ranges of the Unicode Alphabetic property, read from
# DerivedCoreProperties.txt, as a sorted C++ table. Run as
#   cmake -DINPUT=<DerivedCoreProperties.txt> -DOUTPUT=<file.inc> -P alphabetic_table.cmake
file(STRINGS "${INPUT}" lines REGEX "^[0-9A-F]+(\\.\\.[0-9A-F]+)? *; Alphabetic")
set(entries "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" range "${line}")
  set(first "${CMAKE_MATCH_1}")
  set(last "${CMAKE_MATCH_3}")
  if(last STREQUAL "")
    set(last "${first}")
  endif()
  # Zero-padded to six digits, the hexadecimal texts sort as the numbers do.
  string(LENGTH "${first}" n)
  math(EXPR pad "6 - ${n}")
  string(REPEAT "0" ${pad} zeros)
  list(APPEND entries "${zeros}${first}:${last}")
endforeach()
list(LENGTH entries count)
if(count LESS 100)
  message(FATAL_ERROR "No Alphabetic ranges found in ${INPUT}")
endif()
list(SORT entries)
set(body "")
foreach(entry IN LISTS entries)
  string(REPLACE ":" ", 0x" pair "${entry}")
  string(APPEND body "    {0x${pair}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "// Ranges of the Alphabetic property, sorted, inclusive.\n"
  "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
