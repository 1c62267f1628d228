# The agent as hosts download it: one static program, so it runs on any Linux of its CPU whatever
# libraries the host has, and maps a fraction of the memory the shared libraries would.
# Included from the top-level list after the agent's libraries are defined.

set(static_names re2 boost_json boost_container boost_url ssl crypto z zstd lzma bz2 yaml-cpp)
set(static_archives)
foreach(name IN LISTS static_names)
  find_library(static_${name} NAMES lib${name}.a REQUIRED)
  list(APPEND static_archives ${static_${name}})
endforeach()

add_executable(ambervane-agent src/agent/main.cc src/agent/static/fmt_impl.cc)
target_include_directories(ambervane-agent PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The archives themselves, not the targets: those would bring the shared system libraries along.
set(agent_archives agent restic diag checks protocol common)
foreach(lib IN LISTS agent_archives)
  target_link_libraries(ambervane-agent PRIVATE $<TARGET_FILE:ambervane_${lib}>)
  add_dependencies(ambervane-agent ambervane_${lib})
endforeach()
target_link_libraries(ambervane-agent PRIVATE ${static_archives})
# glibc warns that name lookups of a static program load the host's NSS modules at run time;
# "files" and "dns" are built in, which is what an agent resolving its server needs.
target_link_options(ambervane-agent PRIVATE -static -pthread -Wl,--gc-sections)
