# Warnings as errors everywhere; sanitizers and fuzzing instrumentation by cache option.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives of these inside libstdc++ at -O2 and above.
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
endif()

if(TALVO_SANITIZE)
  add_compile_options(-fsanitize=${TALVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TALVO_SANITIZE})
endif()

if(TALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVO_FUZZ needs clang (use the fuzz preset)")
  endif()
  # libstdc++ offers std::expected only where __cpp_concepts is 202002L.
  # clang 19 (Debian 13) reports that value; clang 16 (Debian 12) implements
  # what <expected> uses but reports an older one, so it is told the value.
  include(CheckCXXSourceCompiles)
  set(talvo_expected_check "#include <expected>\nint main() { std::expected<int, int> e(0); return *e; }")
  check_cxx_source_compiles("${talvo_expected_check}" TALVO_CLANG_HAS_EXPECTED)
  if(NOT TALVO_CLANG_HAS_EXPECTED)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
