# Writes the bytes of INPUT into OUTPUT as a C++ source defining
# `std::span<const std::uint8_t> velkora::context::FUNCTION()`.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -P embed_bytes.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
if(_size EQUAL 0)
  message(FATAL_ERROR "embed_bytes: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"src/context/embedded_data.hpp\"\n\n"
  "namespace velkora::context {\n"
  "namespace {\n"
  "constexpr std::uint8_t kData[${_size}] = {\n    ${_bytes}\n};\n"
  "}  // namespace\n\n"
  "std::span<const std::uint8_t> ${FUNCTION}() { return kData; }\n\n"
  "}  // namespace velkora::context\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
