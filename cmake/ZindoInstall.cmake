# Installation and packaging: the program, the headers a parser module needs,
# the CMake package ZindoPelkwin with zindo_add_parser(), the manual page, and
# a Debian package of the same (cpack -G DEB). Also the generated ABI tag of
# parser modules, which the program checks before it loads one.
set(ZINDO_VERSION "1.8a")

# The headers a parser may include: these folders' headers and every header
# they include, found by following #include "..." lines.
file(GLOB zindo_seed_headers RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/base/*.h ${CMAKE_SOURCE_DIR}/core/*.h ${CMAKE_SOURCE_DIR}/timing/*.h
  ${CMAKE_SOURCE_DIR}/midi/*.h ${CMAKE_SOURCE_DIR}/scheduler/*.h ${CMAKE_SOURCE_DIR}/scores/*.h)
# Internal headers that no parser includes (a parser sees nodes through MIDIsvc).
list(REMOVE_ITEM zindo_seed_headers core/menu.h core/modules.h core/command_line.h midi/nodes.h)
set(zindo_public_headers)
set(zindo_pending ${zindo_seed_headers})
while(zindo_pending)
  list(POP_FRONT zindo_pending header)
  if(header IN_LIST zindo_public_headers OR NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
    continue()
  endif()
  list(APPEND zindo_public_headers ${header})
  file(STRINGS ${CMAKE_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE ".*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND zindo_pending ${included})
  endforeach()
endwhile()
list(SORT zindo_public_headers)

# The digest of those headers names the ABI; configuring again whenever one
# changes keeps it true.
set(zindo_digest_text "")
foreach(header ${zindo_public_headers})
  file(SHA256 ${CMAKE_SOURCE_DIR}/${header} digest)
  string(APPEND zindo_digest_text "${header} ${digest}\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${header})
endforeach()
string(SHA256 ZINDO_HEADER_DIGEST "${zindo_digest_text}")
string(SUBSTRING ${ZINDO_HEADER_DIGEST} 0 16 ZINDO_HEADER_DIGEST)
set(zindo_generated ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/module_abi.h.in ${zindo_generated}/core/module_abi.h @ONLY)

# What modules share with the program: its sanitizers, if any.
set(ZINDO_MODULE_OPTIONS "")
if(ZINDO_SANITIZE STREQUAL "address")
  set(ZINDO_MODULE_OPTIONS "-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined")
elseif(ZINDO_SANITIZE STREQUAL "thread")
  set(ZINDO_MODULE_OPTIONS "-fsanitize=thread;-fno-omit-frame-pointer")
endif()

# zindo_add_parser() inside this tree (the example and the benchmarks' modules).
set(ZINDO_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${zindo_generated})
set(ZINDO_MODULE_TAG_SOURCE ${CMAKE_SOURCE_DIR}/cmake/zindo_module_tag.cpp)
include(${CMAKE_SOURCE_DIR}/cmake/ZindoPelkwinParser.cmake)

# Installation.
install(TARGETS zindo RUNTIME DESTINATION bin)
foreach(header ${zindo_public_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION include/zindo/${folder})
endforeach()
install(FILES ${zindo_generated}/core/module_abi.h DESTINATION include/zindo/core)
configure_file(${CMAKE_SOURCE_DIR}/cmake/ZindoPelkwinConfig.cmake.in
  ${zindo_generated}/ZindoPelkwinConfig.cmake @ONLY)
install(FILES ${zindo_generated}/ZindoPelkwinConfig.cmake
  ${CMAKE_SOURCE_DIR}/cmake/ZindoPelkwinParser.cmake
  ${CMAKE_SOURCE_DIR}/cmake/zindo_module_tag.cpp
  DESTINATION lib/cmake/ZindoPelkwin)
install(FILES ${CMAKE_SOURCE_DIR}/docs/zindo.1 DESTINATION share/man/man1)
# zindo-plot: pictures of a run log (python3 with python3-matplotlib).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/zindo-plot DESTINATION bin)
install(DIRECTORY DESTINATION lib/zindo/parsers)
install(FILES ${CMAKE_SOURCE_DIR}/examples/metronome_parser.cpp ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION share/doc/zindo/examples)

# cpack -G DEB (from the build folder).
set(CPACK_PACKAGE_NAME "zindo-pelkwin")
set(CPACK_PACKAGE_VERSION "${ZINDO_VERSION}")
set(CPACK_PACKAGE_VENDOR "Zindo Pelkwin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time MIDI programming environment for the console")
set(CPACK_PACKAGE_CONTACT "Zindo Pelkwin maintainers <zindo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# The libraries the program links (libasound2, libjack-jackd2-0, libfluidsynth3
# when linked, libstdc++...) are found by dpkg-shlibdeps; JACK is named as well
# since any JACK 2 library will do.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A General MIDI SoundFont, without which the built-in synthesizer is silent
# (either puts /usr/share/sounds/sf2/default-GM.sf2 in place), and what
# building parser modules takes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "timgm6mb-soundfont | fluid-soundfont-gm, cmake, g++, python3-matplotlib")
# The program ships without its symbols (a build folder keeps them).
set(CPACK_STRIP_FILES TRUE)
include(CPack)
