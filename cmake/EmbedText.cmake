# velkora_embed_text(TARGET FILE NAME)
# Makes FILE (relative to the current source folder) available to TARGET's sources as
# `velkora::embedded::NAME` (a std::string_view) from the header "embedded/NAME.hpp",
# regenerated whenever FILE changes. Page scripts live in .js files this way, where tools can
# read and check them.
function(velkora_embed_text target file name)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_text)
  set(_out ${_dir}/embedded/${name}.hpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUTPUT=${_out} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()
