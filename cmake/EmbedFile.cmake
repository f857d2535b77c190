# velkora_embed_file(TARGET FILE NAME)
# Makes FILE (relative to the current source folder, or absolute, e.g. a file the build made)
# available to TARGET's sources as `velkora::embedded::NAME`, a std::string_view of its bytes,
# from the header "embedded/NAME.hpp", regenerated whenever FILE changes. Page scripts live in
# .js files this way, where tools can read and check them.
function(velkora_embed_file target file name)
  if(IS_ABSOLUTE ${file})
    set(_in ${file})
  else()
    set(_in ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_files)
  set(_out ${_dir}/embedded/${name}.hpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_in} -DOUTPUT=${_out} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${_in} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()
