# Helpers that let each subsystem folder grow without touching the top-level list.

# ambervane_library(NAME DIR DEPS...): static library ambervane_NAME of DIR/*.cc (not main.cc,
# not subfolders). DEPS are public so programs and tests inherit them.
function(ambervane_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(sources)
    add_library(ambervane_${name} STATIC ${sources})
    target_include_directories(ambervane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(ambervane_${name} PUBLIC ${ARGN})
  else()
    add_library(ambervane_${name} INTERFACE)
    target_include_directories(ambervane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(ambervane_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# ambervane_embed(NAME DIR): library ambervane_NAME_files that holds every file below DIR but
# the component's own sources (*.cc, *.h), looked up by its path relative to DIR through
# common/embed.h (Embedded_NAME()).
function(ambervane_embed name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(FILTER files EXCLUDE REGEX "\\.(cc|h)$")
  set(out ${CMAKE_BINARY_DIR}/embed_${name}.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/${dir} -DOUT=${out} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${dir}")
  add_library(ambervane_${name}_files STATIC ${out})
  target_link_libraries(ambervane_${name}_files PUBLIC ambervane_common)
endfunction()

# ambervane_test(NAME DIR LIBS... [ALSO DIRS...]): one GoogleTest program per test folder; the
# folders after ALSO (components that run inside the folder's program) join it.
function(ambervane_test name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ALSO")
  set(sources)
  set(helpers)
  foreach(d IN ITEMS ${dir} ${arg_ALSO})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${d}/*_test.cc)
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${d}/*.cc)
    list(FILTER all EXCLUDE REGEX "_test\\.cc$")
    list(APPEND sources ${found})
    list(APPEND helpers ${all})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources} ${helpers})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_test PRIVATE ${arg_UNPARSED_ARGUMENTS} ambervane_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AMBERVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};AMBERVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
