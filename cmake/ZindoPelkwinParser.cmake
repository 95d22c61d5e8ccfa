# zindo_add_parser(NAME SOURCES...): builds the parser module NAME.so from the
# sources. The module is compiled against Zindo Pelkwin's headers, carries the
# ABI tag the program checks before it loads the module, and links nothing: the
# program supplies every function a parser calls.
#
# The finished module is renamed into place in the current binary folder, so a
# program watching that folder (ZINDO_PARSER_PATH) never sees half a file.
# `cmake --install` puts it into <prefix>/lib/zindo/parsers (unless
# ZINDO_PARSER_NO_INSTALL is set).
#
# Expects ZINDO_INCLUDE_DIRS, ZINDO_MODULE_TAG_SOURCE and ZINDO_MODULE_OPTIONS.
function(zindo_add_parser name)
  if(NOT ARGN)
    message(FATAL_ERROR "zindo_add_parser(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${ARGN} ${ZINDO_MODULE_TAG_SOURCE})
  target_include_directories(${name} PRIVATE ${ZINDO_INCLUDE_DIRS})
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_compile_options(${name} PRIVATE ${ZINDO_MODULE_OPTIONS})
  target_link_options(${name} PRIVATE ${ZINDO_MODULE_OPTIONS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would tie a reloaded module to its first copy and keep
    # that copy from ever being unloaded.
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
  # Hidden: the module's own functions and data bind to themselves, never to
  # the program's of the same name (a parser copied from the built-in ones and
  # changed would otherwise run the built-in code).
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    PREFIX "" SUFFIX ".so"
    CXX_EXTENSIONS OFF
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/.zindo-link")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${name}>" "${CMAKE_CURRENT_BINARY_DIR}/.${name}.so.new"
    COMMAND ${CMAKE_COMMAND} -E rename "${CMAKE_CURRENT_BINARY_DIR}/.${name}.so.new" "${CMAKE_CURRENT_BINARY_DIR}/${name}.so"
    VERBATIM)
  if(NOT ZINDO_PARSER_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION lib/zindo/parsers)
  endif()
endfunction()
