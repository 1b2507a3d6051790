# Toolchain of the fuzz preset: libFuzzer needs clang, and Debian ships it
# under versioned names (clang-16 on Debian 12; clang-17, 18 and 19 on Debian
# 13). This takes the newest one installed, or the version named in the
# environment variable TALVO_CLANG_VERSION (e.g. 16), with its libFuzzer
# runtime (libclang-rt-<N>-dev).
if(DEFINED ENV{TALVO_CLANG_VERSION} AND NOT "$ENV{TALVO_CLANG_VERSION}" STREQUAL "")
  set(talvo_clang_versions "$ENV{TALVO_CLANG_VERSION}")
else()
  set(talvo_clang_versions 19 18 17 16)
endif()
set(talvo_clangxx "")
foreach(v IN LISTS talvo_clang_versions)
  find_program(talvo_clangxx_${v} NAMES clang++-${v} NO_CACHE)
  find_program(talvo_clang_${v} NAMES clang-${v} NO_CACHE)
  if(talvo_clangxx_${v} AND talvo_clang_${v})
    set(talvo_clangxx "${talvo_clangxx_${v}}")
    set(talvo_clang "${talvo_clang_${v}}")
    break()
  endif()
endforeach()
if(talvo_clangxx STREQUAL "")
  message(FATAL_ERROR "no clang++-N for N in ${talvo_clang_versions} (scripts/bootstrap installs the release's clang)")
endif()
set(CMAKE_C_COMPILER "${talvo_clang}")
set(CMAKE_CXX_COMPILER "${talvo_clangxx}")
