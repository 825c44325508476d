# ccache and mold speed up rebuilds and links when the machine has them.
find_program(OV_CCACHE ccache)
if(OV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${OV_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${OV_CCACHE}")
endif()

find_program(OV_MOLD mold)
if(OV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Debug information that is fast to link; split DWARF keeps objects small.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-gsplit-dwarf)
endif()
