# Third-party libraries, all from Debian 12 packages (scripts/debian-packages.txt).
# Each is looked up once here so that every component links the same imported
# target. A library that is missing only fails the components that link it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(tl-expected QUIET)
find_package(fmt QUIET)
find_package(spdlog QUIET)
find_package(CURL QUIET)
find_package(OpenSSL QUIET)
find_package(SQLite3 QUIET)
find_package(nlohmann_json QUIET)
# ZIP archives (Claude.ai exports), read through libarchive's seekable ZIP reader.
find_package(LibArchive QUIET)
# zlib streams of the memory store's snapshot states.
find_package(ZLIB QUIET)
if(OV_BUILD_TESTS OR OV_BUILD_BENCH)
  find_package(GTest QUIET)
endif()
if(OV_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# pkg-config modules become PkgConfig::<name>. cpp-httplib must be compiled with
# its package's defines (OpenSSL, zlib, brotli), or its class layouts differ from
# the shared library it ships.
macro(ov_pkg name module)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  # GModule's flags (webkit2gtk brings them) export every symbol of a program for
  # lookups by name, which nothing here makes: the table only costs memory.
  if(TARGET PkgConfig::${name})
    get_target_property(_ov_pkg_options PkgConfig::${name} INTERFACE_LINK_OPTIONS)
    if(_ov_pkg_options)
      list(REMOVE_ITEM _ov_pkg_options "-Wl,--export-dynamic")
      set_target_properties(PkgConfig::${name} PROPERTIES INTERFACE_LINK_OPTIONS "${_ov_pkg_options}")
    endif()
  endif()
endmacro()
ov_pkg(httplib cpp-httplib)
ov_pkg(sodium libsodium)
ov_pkg(utf8proc libutf8proc)
# IDNA (UTS #46) for URL hosts beyond ASCII.
ov_pkg(icu icu-uc)
# The Secret Service backend of the credential store (GLib and GIO come with it).
ov_pkg(libsecret libsecret-1)
ov_pkg(gio gio-2.0)
# Regular expressions (linear time on outside text).
ov_pkg(re2 re2)

# ONNX Runtime's library from the pinned npm package (third_party/npm), which
# scripts/setup installs; tests and scripts/run point OSTREL_VOVI_ONNXRUNTIME at it.
set(OV_ONNXRUNTIME_LIBRARY
  "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  CACHE FILEPATH "ONNX Runtime's shared library for tests and benchmarks")

# zlib's raw Deflate for the support bundle's ZIP writer.
find_package(ZLIB QUIET)
