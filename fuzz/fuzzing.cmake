# libFuzzer builds: configure with clang and -DUPGRADER_FUZZ=ON, e.g.
#   cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
#         -DUPGRADER_FUZZ=ON -DUPGRADER_TESTS=OFF -DUPGRADER_HOST_TOOLS=OFF
#   cmake --build build/fuzz --target fuzz_targets
# or simply ./dev fuzz. Included by the top-level CMakeLists.txt before the
# libraries, so that all of them are instrumented.
option(UPGRADER_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(UPGRADER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "UPGRADER_FUZZ needs clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Coverage for the fuzzer and both sanitizers in every library the
  # targets link; a sanitizer report ends the run as a finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
endif()
