# AES-128 and the header descrambler / partition cipher, part of upgrader_image.
# The build-time secrets become a generated header that only cipher.cpp sees.
include(${PROJECT_SOURCE_DIR}/cmake/Secrets.cmake)

set(UPGRADER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
upgrader_generate_secrets_header("${UPGRADER_SECRETS_FILE}" "${UPGRADER_GENERATED_DIR}/upgrader_secrets.h")

# The cipher alone, free of secrets: also used by the host's image builder.
add_library(upgrader_aes STATIC aes128.cpp)
target_include_directories(upgrader_aes PUBLIC ${PROJECT_SOURCE_DIR})

target_sources(upgrader_image PRIVATE cipher.cpp)
set_source_files_properties(cipher.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${UPGRADER_GENERATED_DIR}"
  OBJECT_DEPENDS "${UPGRADER_GENERATED_DIR}/upgrader_secrets.h")
target_link_libraries(upgrader_image PUBLIC upgrader_aes)

if(UPGRADER_TESTS)
  upgrader_add_gtest(aes128_test SOURCES aes128_test.cpp LIBS upgrader_aes)
  # Cross-check against OpenSSL on the build machine only (no armhf libcrypto).
  # Required there, so the cross-check never drops out unnoticed.
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    target_link_libraries(aes128_test PRIVATE OpenSSL::Crypto)
    target_compile_definitions(aes128_test PRIVATE UPGRADER_CROSSCHECK_OPENSSL=1)
  endif()

  upgrader_add_gtest(cipher_test SOURCES cipher_test.cpp LIBS upgrader_image imagebuilder)
  target_compile_definitions(cipher_test PRIVATE UPGRADER_SECRETS_FILE_PATH="${UPGRADER_SECRETS_FILE}")

  # The configure-time validation refuses faulty secrets files. The faulty
  # files are derived from the development file into the build tree.
  file(READ "${PROJECT_SOURCE_DIR}/config/dev-secrets.ini" dev_secrets)
  set(secrets_cases_dir ${CMAKE_CURRENT_BINARY_DIR}/secrets_cases)
  set(table_of_zeros "")
  foreach(i RANGE 255)
    string(APPEND table_of_zeros "00")
  endforeach()
  # Identity table with 0x00 in place of 0x01: 512 good digits, not a permutation.
  set(duplicate_table "00")
  foreach(i RANGE 1 255)
    if(i EQUAL 1)
      string(APPEND duplicate_table "00")
    else()
      math(EXPR byte "${i}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 2 -1 byte)
      string(LENGTH "${byte}" byte_length)
      if(byte_length EQUAL 1)
        set(byte "0${byte}")
      endif()
      string(APPEND duplicate_table "${byte}")
    endif()
  endforeach()

  set(cases
    "duplicate_table|table=[0-9a-fA-F]+|table=${duplicate_table}|not a permutation"
    "zero_table|table=[0-9a-fA-F]+|table=${table_of_zeros}|not a permutation"
    "short_table|table=[0-9a-fA-F]+|table=00|512 hexadecimal digits"
    "short_key|key_text=[^\n]*|key_text=0123456789abcdef0123456789abcde|exactly 32 characters"
    "long_key|key_text=[^\n]*|key_text=0123456789abcdef0123456789abcdef0|exactly 32 characters"
    "tab_in_key|key_text=[^\n]*|key_text=0123456789abcdef\t123456789abcdef|printable ASCII"
    "bad_iv|iv=[0-9a-fA-F]+|iv=000102030405060708090a0b0c0d0e0g|32 hexadecimal digits"
    "short_iv|iv=[0-9a-fA-F]+|iv=0001|32 hexadecimal digits"
    "missing_iv|iv=[0-9a-fA-F]+||iv is missing"
    "unknown_key|iv=[0-9a-fA-F]+|ivv=000102030405060708090a0b0c0d0e0f|unknown key"
  )
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(GET parts 1 pattern)
    list(GET parts 2 replacement)
    list(GET parts 3 expected)
    string(REGEX REPLACE "${pattern}" "${replacement}" bad_secrets "${dev_secrets}")
    file(WRITE ${secrets_cases_dir}/${name}.ini "${bad_secrets}")
    # CMake wraps long messages, so any blank may have become a line break.
    string(REPLACE " " "[ \n]+" expected "${expected}")
    add_test(NAME secrets_refused_${name}
      COMMAND ${CMAKE_COMMAND} -DUPGRADER_SECRETS_FILE=${secrets_cases_dir}/${name}.ini
              -P ${PROJECT_SOURCE_DIR}/cmake/Secrets.cmake)
    # A "CMake Error" is a failed run; its exit status is then not 0.
    set_tests_properties(secrets_refused_${name} PROPERTIES LABELS unit
      PASS_REGULAR_EXPRESSION "CMake Error.*${expected}")
  endforeach()
  add_test(NAME secrets_accepted_dev_file
    COMMAND ${CMAKE_COMMAND} -DUPGRADER_SECRETS_FILE=${PROJECT_SOURCE_DIR}/config/dev-secrets.ini
            -P ${PROJECT_SOURCE_DIR}/cmake/Secrets.cmake)
  set_tests_properties(secrets_accepted_dev_file PROPERTIES LABELS unit)
endif()
