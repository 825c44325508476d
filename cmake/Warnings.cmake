# Warnings are errors on the project's own targets only; third-party headers
# come in through imported targets and so as system headers.
function(ov_set_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # GoogleTest's macros trip the first under clang; the second concerns only
    # the Microsoft ABI (a type declared struct in one place and class in another).
    target_compile_options(${target} PRIVATE -Wno-gnu-zero-variadic-macro-arguments -Wno-mismatched-tags)
  endif()
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a unity batch every source counts as a header, so a class with a member of a
    # file-local type would be reported; in a source of its own the warning does not apply.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
