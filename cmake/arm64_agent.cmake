# ambervane-agent-linux-arm64 beside the native programs: the agent alone, cross-built in
# arm64/ below the build directory and copied up stripped. Included from the top-level list.
include(ExternalProject)
ExternalProject_Add(agent_arm64_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/arm64
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DAMBERVANE_AGENT_ONLY=ON
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ambervane-agent
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/ambervane-agent-linux-arm64
                  ${CMAKE_BINARY_DIR}/ambervane-agent-linux-arm64
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/ambervane-agent-linux-arm64)
add_custom_target(ambervane-agent-arm64 DEPENDS agent_arm64_build)
