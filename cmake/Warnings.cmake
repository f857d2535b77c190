add_library(velkora_warnings INTERFACE)
target_compile_options(velkora_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(VELKORA_WERROR)
  target_compile_options(velkora_warnings INTERFACE -Werror)
endif()
if(VELKORA_SANITIZE)
  # No vptr check: libjavascriptcoregtk binds libstdc++'s inline shared_ptr code to the instrumented
  # copy our executables export, which then finds no type information for WebKit's own objects and
  # aborts when WebKit releases its JavaScript context (after a script's result, once idle).
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velkora_library(NAME [OBJECT] [SOURCES ...] [LINK ...] [PRIVATE_LINK ...]): one static library per folder, its
# sources globbed so that a new file needs no edit here. Headers are included by their path
# from the top of the tree ("platform/shell/shell.hpp"), but each library publishes only its
# own folder: a lower layer that includes a higher one's header fails to compile.
function(velkora_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  if(ARG_SOURCES)
    set(_srcs ${ARG_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  # Backends are object libraries: they define make_backend(), which the shell library
  # calls, so they must not depend on static-library link order.
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${_srcs})
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_parent ${_rel} DIRECTORY)
  set(_inc ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${_inc}/${_parent})
  file(REMOVE ${_inc}/${_rel})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_inc}/${_rel} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${_inc})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE velkora_warnings ${ARG_PRIVATE_LINK})
endfunction()
