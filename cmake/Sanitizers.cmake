set(OV_SANITIZE_SKIP "" CACHE STRING "Sanitizer checks to leave out of OV_SANITIZE's (a list)")

# Sanitizers apply to the whole build (our code and the test executables), so
# that a finding in any layer fails the test run instead of being recovered.
if(OV_SANITIZE)
  string(REPLACE ";" "," ov_sanitize_list "${OV_SANITIZE}")
  add_compile_options(-fsanitize=${ov_sanitize_list} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ov_sanitize_list})
  if(OV_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
  # Checks left out of a sanitized build (the CI tree leaves out UBSan's null
  # and alignment checks: they are a third of its instrumented code, ASan
  # already reports a null dereference, and x86-64 loads unaligned data).
  if(OV_SANITIZE_SKIP)
    string(REPLACE ";" "," ov_sanitize_skip "${OV_SANITIZE_SKIP}")
    add_compile_options(-fno-sanitize=${ov_sanitize_skip})
  endif()
  # GCC says which sanitizer is on through __SANITIZE_THREAD__, clang only
  # through __has_feature: code that adapts to one reads this instead.
  if(OV_SANITIZE MATCHES "thread")
    add_compile_definitions(OV_THREAD_SANITIZER=1)
  endif()
endif()

if(OV_FUZZ_TARGETS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "Fuzz targets need clang (the ci-dev preset uses clang-16)")
endif()

if(OV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (the fuzz preset uses clang-16)")
  endif()
  # Libraries get coverage instrumentation; only fuzz executables link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
