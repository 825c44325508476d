# ccache and mold speed up rebuilds and links when the machine has them.
find_program(OV_CCACHE ccache)
if(OV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${OV_CCACHE}")
  if(OV_TEST_PCH OR OV_LIB_PCH)
    # ccache caches a compile that uses a precompiled header only when told
    # that the header's macros and times may be taken as they are.
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${OV_CCACHE}")
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER "${OV_CCACHE}")
  endif()
endif()

find_program(OV_MOLD mold)
if(OV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Debug information that is fast to link; split DWARF keeps objects small.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-gsplit-dwarf)
endif()
