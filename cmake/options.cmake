# Compiler warnings and sanitizers, applied per target.

if(TOLVANE_SANITIZE STREQUAL "address")
  set(tolvane_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TOLVANE_SANITIZE STREQUAL "thread")
  set(tolvane_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TOLVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLVANE_SANITIZE must be empty, address or thread")
endif()

function(tolvane_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                            -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
  if(TOLVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(tolvane_sanitize_flags)
    target_compile_options(${target} PRIVATE ${tolvane_sanitize_flags})
    target_link_options(${target} PRIVATE ${tolvane_sanitize_flags})
  endif()
endfunction()

# tolvane_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(tolvane_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  tolvane_target_options(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE TOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               TOLVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
endfunction()
