# Compiler warnings and sanitizers, applied per target.

if(TOLVANE_SANITIZE STREQUAL "address")
  set(tolvane_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Under ASan, g++ 12 reports std::variant copies of json::Value as maybe
  # uninitialized; the report is spurious and would stop -Werror builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(tolvane_sanitize_compile_flags -Wno-maybe-uninitialized)
  endif()
elseif(TOLVANE_SANITIZE STREQUAL "thread")
  set(tolvane_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 warns that TSan does not model atomic_thread_fence, which Asio uses.
  set(tolvane_sanitize_compile_flags -Wno-tsan)
elseif(NOT TOLVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLVANE_SANITIZE must be empty, address or thread")
endif()

# Fuzz builds (clang only): every library is instrumented for coverage and
# built with ASan and UBSan; the fuzz targets add libFuzzer's main when linked.
if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  if(TOLVANE_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "TOLVANE_FUZZ runs with AddressSanitizer; it cannot be combined with thread")
  endif()
  set(tolvane_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(tolvane_sanitize_compile_flags -fsanitize=fuzzer-no-link)
endif()

# libstdc++'s cheap precondition checks (bounds of operator[], front() of an
# empty container...) in test builds; they do not change the ABI.
if(TOLVANE_GLIBCXX_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

function(tolvane_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                            -Wcast-align -Wformat=2 -Wimplicit-fallthrough
                                            -Wconversion -Wsign-conversion)
  # clang checks the lock rules written with platform/core/thread_annotations.h.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(TOLVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(tolvane_sanitize_flags)
    target_compile_options(${target} PRIVATE ${tolvane_sanitize_flags} ${tolvane_sanitize_compile_flags})
    target_link_options(${target} PRIVATE ${tolvane_sanitize_flags})
  endif()
endfunction()

# Under the sanitizers the unit tests and their loopback fakes are built
# without optimisation. The sanitizers check them just as well, and the
# fakes instantiate Beast's composed operations by the dozen, which take
# minutes per file to optimise under ASan: -O1 is no cheaper than -O2 there,
# -O0 is five times cheaper. The agent's own code, and the tools the
# end-to-end tests drive (whose checks of long bodies would slow down),
# keep the optimisation of their build type.
function(tolvane_test_code_options target)
  if(tolvane_sanitize_flags AND NOT TOLVANE_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# tolvane_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(tolvane_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  tolvane_target_options(${T_NAME})
  tolvane_test_code_options(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE TOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               TOLVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
endfunction()

# Every unit and test that a library or test names must exist by the end of
# the configure step; a misspelt name stops it there. (Names with "::" are
# imported targets, which CMake itself requires to exist.)
function(tolvane_named_deps owner)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "::")
      set_property(GLOBAL APPEND PROPERTY tolvane_named_deps "${owner}>${dep}")
    endif()
  endforeach()
endfunction()

function(tolvane_check_named_deps)
  get_property(named GLOBAL PROPERTY tolvane_named_deps)
  set(missing)
  foreach(entry IN LISTS named)
    string(REPLACE ">" ";" pair "${entry}")
    list(GET pair 0 owner)
    list(GET pair 1 dep)
    if(NOT TARGET ${dep})
      list(APPEND missing "${owner} names ${dep}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "; " text)
    message(FATAL_ERROR "dependencies that are no target (misspelt, or a folder without "
                        "sources?): ${text}")
  endif()
endfunction()
# Runs once the whole tree is read, when every unit that will exist does.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tolvane_check_named_deps)

# tolvane_unit(NAME lib [SOURCES ...] DEPS dep...): one library per folder. Without
# SOURCES it takes every .cpp file of the folder. DEPS may name units defined
# later in the tree, never ones that are not defined at all.
function(tolvane_unit)
  cmake_parse_arguments(U "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT U_SOURCES)
    file(GLOB U_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  list(FILTER U_SOURCES EXCLUDE REGEX "^$")
  set(existing)
  foreach(src IN LISTS U_SOURCES)
    if(EXISTS ${src})
      list(APPEND existing ${src})
    endif()
  endforeach()
  if(NOT existing)
    return()  # a unit still being written: whoever names it stops the configure step
  endif()
  set(U_SOURCES ${existing})
  add_library(${U_NAME} ${U_SOURCES})
  target_include_directories(${U_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${U_NAME} PUBLIC ${U_DEPS})
  tolvane_named_deps(${U_NAME} ${U_DEPS})
  tolvane_target_options(${U_NAME})
endfunction()

# tolvane_unit_tests(NAME exe LIBS ...): every *_test.cpp of the folder in one
# GoogleTest executable, with the shared test support.
function(tolvane_unit_tests)
  cmake_parse_arguments(T "" "NAME" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  tolvane_named_deps(${T_NAME} ${T_LIBS})
  tolvane_add_test(NAME ${T_NAME} SOURCES ${srcs} LIBS ${T_LIBS} $<TARGET_NAME_IF_EXISTS:test_support>)
endfunction()
