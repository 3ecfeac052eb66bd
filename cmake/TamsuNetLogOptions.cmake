# SPDX-License-Identifier: MIT
# Warnings and sanitizers, applied per target so that consumers who add this
# project as a subdirectory are not affected.
function(tamsu_netlog_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                           -Wshadow -Wnon-virtual-dtor -Wformat=2)
  if(TAMSU_NETLOG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(TAMSU_NETLOG_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAMSU_NETLOG_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAMSU_NETLOG_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TAMSU_NETLOG_SANITIZER must be empty, 'address' or 'thread'")
endif()
# GCC's flow analysis sees through the sanitizers' instrumentation poorly and
# reports uninitialised members inside the standard library's <regex> and
# <functional>; the plain build keeps the warning.
if(NOT TAMSU_NETLOG_SANITIZER STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# libFuzzer instruments every object for coverage; only the fuzz target's
# link pulls in the fuzzer's own main.
if(TAMSU_NETLOG_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAMSU_NETLOG_LIBFUZZER needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# No STB_GNU_UNIQUE symbols, which GCC makes of an inline function's or a
# template's statics (the standard library's digit tables among them):
# glibc never unloads a library that has one, so a host's dlclose would
# leave the libraries loaded and their unloading (servers removed, files
# closed) undone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-gnu-unique)
endif()
