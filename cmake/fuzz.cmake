# The libFuzzer build (-DAMBERVANE_FUZZ=ON, CXX=clang++): every library instrumented for
# coverage with AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets of
# tests/fuzz are meant to be built from it. Included before the libraries are defined.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "AMBERVANE_FUZZ needs clang: configure with CXX=clang++")
endif()

# libstdc++ 12 offers std::expected only to compilers with conditionally trivial special
# members, which clang 14 lacks. A copy of the header with the trivial overloads removed (the
# non-trivial ones then always apply, which is correct, only less cheap) stands in for it.
set(compat_dir ${CMAKE_BINARY_DIR}/compat)
find_file(system_expected expected PATHS /usr/include/c++/12 NO_DEFAULT_PATH REQUIRED)
file(READ ${system_expected} text)
string(REPLACE "__cpp_concepts >= 202002L" "1" text "${text}")
string(REGEX REPLACE "\n[ \t]*expected\\(const expected&\\) = default;" "" text "${text}")
string(REGEX REPLACE "\n[ \t]*expected\\(expected&&\\) = default;" "" text "${text}")
string(REGEX REPLACE "\n[ \t]*constexpr ~expected\\(\\) = default;" "" text "${text}")
string(REGEX REPLACE "\n[ \t]*expected& operator=\\(const expected&\\) = delete;" "" text "${text}")
string(REGEX REPLACE "is_trivially_(copy_constructible|move_constructible|destructible)_v<"
       "__ambervane_never_trivial<" text "${text}")
string(REPLACE "_GLIBCXX_BEGIN_NAMESPACE_VERSION"
       "_GLIBCXX_BEGIN_NAMESPACE_VERSION\ntemplate<typename> inline constexpr bool __ambervane_never_trivial = false;"
       text "${text}")
file(WRITE ${compat_dir}/expected "${text}")
include_directories(BEFORE SYSTEM ${compat_dir})

# Line tables only: full debug information of Beast's headers trips clang 14 ("cannot represent
# a difference across sections") once coverage instrumentation is on.
add_compile_options(-O1 -gline-tables-only -Wno-unknown-warning-option
                    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
set(AMBERVANE_TESTS OFF)
set(AMBERVANE_BENCH OFF)
