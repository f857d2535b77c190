# Writes the bytes of INPUT into OUTPUT as a C++ header defining
# `inline constexpr std::string_view velkora::embedded::NAME`.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_file.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
if(_size EQUAL 0)
  message(FATAL_ERROR "embed_file: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _chars "${_hex}")
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " _chars "${_chars}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#pragma once\n\n"
  "#include <string_view>\n\n"
  "namespace velkora::embedded {\n"
  "inline constexpr char ${NAME}_chars[${_size}] = {\n    ${_chars}\n};\n"
  "inline constexpr std::string_view ${NAME}{${NAME}_chars, ${_size}};\n"
  "}  // namespace velkora::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
