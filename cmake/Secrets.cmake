# Build-time secrets of the image cipher: the AES key text, the initialisation
# vector and the header substitution table, read from one file:
#
#   [cipher]
#   key_text=<32 printable ASCII characters; the key is characters 8 to 23>
#   iv=<32 hexadecimal digits>
#   [scramble]
#   table=<512 hexadecimal digits: byte i is replaced by table[i]>
#
# Blank lines and lines starting with '#' or ';' are ignored. The value of
# key_text is every character after the '=' (nothing is trimmed), so the key
# may hold any printable character; iv and table may be surrounded by blanks.
#
# Nothing here ever prints the key text or the key.
#
# Validate a file alone:  cmake -DUPGRADER_SECRETS_FILE=<file> -P cmake/Secrets.cmake

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

# upgrader_read_secrets(<file> <prefix>)
# Parses and validates <file>; sets in the caller's scope <prefix>_KEY_TEXT_HEX
# (64 hex digits, the 32 characters' codes), <prefix>_IV (32 hex digits) and
# <prefix>_TABLE (512 hex digits), all lower case. Stops with FATAL_ERROR on
# any fault.
function(upgrader_read_secrets file prefix)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "secrets file ${file}: no such file")
  endif()
  file(READ "${file}" content)

  set(section "")
  set(line_no 0)
  set(seen_key_text FALSE)
  set(seen_iv FALSE)
  set(seen_table FALSE)
  while(NOT content STREQUAL "")
    math(EXPR line_no "${line_no} + 1")
    string(FIND "${content}" "\n" newline)
    if(newline EQUAL -1)
      set(line "${content}")
      set(content "")
    else()
      string(SUBSTRING "${content}" 0 ${newline} line)
      math(EXPR rest_start "${newline} + 1")
      string(SUBSTRING "${content}" ${rest_start} -1 content)
    endif()
    string(REGEX REPLACE "\r$" "" line "${line}")
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "" OR stripped MATCHES "^[#;]")
      continue()
    endif()
    if(stripped MATCHES "^\\[(.*)\\]$")
      string(STRIP "${CMAKE_MATCH_1}" section)
      if(NOT section STREQUAL "cipher" AND NOT section STREQUAL "scramble")
        message(FATAL_ERROR "secrets file ${file}, line ${line_no}: unknown section [${section}]")
      endif()
      continue()
    endif()
    string(FIND "${line}" "=" equals)
    if(equals EQUAL -1)
      message(FATAL_ERROR "secrets file ${file}, line ${line_no}: expected key=value")
    endif()
    string(SUBSTRING "${line}" 0 ${equals} name)
    string(STRIP "${name}" name)
    math(EXPR value_start "${equals} + 1")
    string(SUBSTRING "${line}" ${value_start} -1 value)

    if(section STREQUAL "cipher" AND name STREQUAL "key_text")
      set(field key_text)
    elseif(section STREQUAL "cipher" AND name STREQUAL "iv")
      set(field iv)
    elseif(section STREQUAL "scramble" AND name STREQUAL "table")
      set(field table)
    else()
      message(FATAL_ERROR "secrets file ${file}, line ${line_no}: unknown key '${name}' in section [${section}]")
    endif()
    if(seen_${field})
      message(FATAL_ERROR "secrets file ${file}, line ${line_no}: ${field} given twice")
    endif()
    set(seen_${field} TRUE)

    if(field STREQUAL "key_text")
      # Checked on the character codes so that no character of the text can
      # be taken for CMake syntax, and so that the text never reaches a message.
      string(HEX "${value}" key_hex)
      string(LENGTH "${key_hex}" key_hex_length)
      if(NOT key_hex_length EQUAL 64)
        math(EXPR key_length "${key_hex_length} / 2")
        message(FATAL_ERROR "secrets file ${file}, line ${line_no}: key_text must be exactly 32 characters, it has ${key_length} bytes")
      endif()
      if(NOT key_hex MATCHES "^([2-6][0-9a-f]|7[0-9a-e])+$")
        message(FATAL_ERROR "secrets file ${file}, line ${line_no}: key_text must hold printable ASCII characters only (0x20 to 0x7e)")
      endif()
    else()
      string(STRIP "${value}" value)
      if(field STREQUAL "iv")
        set(digits 32)
      else()
        set(digits 512)
      endif()
      string(LENGTH "${value}" value_length)
      if(NOT value_length EQUAL digits OR NOT value MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR "secrets file ${file}, line ${line_no}: ${field} must be exactly ${digits} hexadecimal digits")
      endif()
      string(TOLOWER "${value}" value_${field})
    endif()
  endwhile()

  foreach(field key_text iv table)
    if(NOT seen_${field})
      message(FATAL_ERROR "secrets file ${file}: ${field} is missing")
    endif()
  endforeach()

  # The table must be a permutation of 0..255: 256 values, none twice.
  foreach(i RANGE 255)
    math(EXPR offset "${i} * 2")
    string(SUBSTRING "${value_table}" ${offset} 2 pair)
    math(EXPR byte "0x${pair}")
    if(DEFINED table_has_${byte})
      message(FATAL_ERROR "secrets file ${file}: table is not a permutation of 0..255 (a byte value appears more than once)")
    endif()
    set(table_has_${byte} TRUE)
  endforeach()

  set(${prefix}_KEY_TEXT_HEX "${key_hex}" PARENT_SCOPE)
  set(${prefix}_IV "${value_iv}" PARENT_SCOPE)
  set(${prefix}_TABLE "${value_table}" PARENT_SCOPE)
endfunction()

# Turns hex digits into "0x.., 0x.., ..." with 16 bytes to a line.
function(_upgrader_hex_to_initialiser hex out)
  string(LENGTH "${hex}" length)
  math(EXPR last "${length} / 2 - 1")
  set(text "")
  foreach(i RANGE ${last})
    math(EXPR offset "${i} * 2")
    string(SUBSTRING "${hex}" ${offset} 2 pair)
    math(EXPR column "${i} % 16")
    if(column EQUAL 0)
      string(APPEND text "\n    ")
    else()
      string(APPEND text " ")
    endif()
    string(APPEND text "0x${pair},")
  endforeach()
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# upgrader_generate_secrets_header(<file> <output>)
# Validates <file> and writes <output> (rewritten only when its content
# changes); a change to <file> re-runs the configure step.
function(upgrader_generate_secrets_header file output)
  upgrader_read_secrets("${file}" secrets)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  _upgrader_hex_to_initialiser("${secrets_KEY_TEXT_HEX}" key_text)
  _upgrader_hex_to_initialiser("${secrets_IV}" iv)
  _upgrader_hex_to_initialiser("${secrets_TABLE}" table)
  file(CONFIGURE OUTPUT "${output}" @ONLY CONTENT [=[
// Generated at configure time from the build's secrets file. Do not edit.
// Included only by the cipher's own sources.
#pragma once

#include <cstdint>

namespace upgrader_secrets {

// The 32-character key text; the AES key is characters 8 to 23.
inline constexpr uint8_t kKeyText[32] = {@key_text@};
inline constexpr uint8_t kIv[16] = {@iv@};
// Header substitution: byte b is replaced by kScrambleTable[b].
inline constexpr uint8_t kScrambleTable[256] = {@table@};

}  // namespace upgrader_secrets
]=])
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED UPGRADER_SECRETS_FILE)
    message(FATAL_ERROR "usage: cmake -DUPGRADER_SECRETS_FILE=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  upgrader_read_secrets("${UPGRADER_SECRETS_FILE}" secrets)
  message(STATUS "secrets file ${UPGRADER_SECRETS_FILE}: valid")
elseif(NOT CMAKE_SCRIPT_MODE_FILE)
  set(UPGRADER_SECRETS_FILE "${CMAKE_SOURCE_DIR}/config/dev-secrets.ini" CACHE FILEPATH
      "Build-time secrets of the image cipher (key text, initialisation vector, header table)")
endif()
