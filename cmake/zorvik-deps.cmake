# Where a target's static HTTP stack (scripts/build-deps.sh) lives. This file is the one place that
# answers it: the toolchain file and the release-linux build include it, and the scripts ask it with
#
#   cmake -DZORVIK_DEPS_TARGET=linux-x86_64|windows-x86_64 -P cmake/zorvik-deps.cmake
#
# which prints the folder. The answer: $ZORVIK_LINUX_DEPS or $ZORVIK_WINDOWS_DEPS for that target
# alone, else $ZORVIK_DEPS_ROOT/<target>, else /opt/zorvik-deps/<target>. A relative path would mean
# something else to CMake than to the shell that set it, so it is refused.

function(zorvik_deps_prefix target out)
  if(target STREQUAL "linux-x86_64")
    set(own ZORVIK_LINUX_DEPS)
  elseif(target STREQUAL "windows-x86_64")
    set(own ZORVIK_WINDOWS_DEPS)
  else()
    message(FATAL_ERROR "zorvik-deps: no such target '${target}' (linux-x86_64 or windows-x86_64)")
  endif()
  if(NOT "$ENV{${own}}" STREQUAL "")
    set(prefix "$ENV{${own}}")
    set(from ${own})
  elseif(NOT "$ENV{ZORVIK_DEPS_ROOT}" STREQUAL "")
    set(prefix "$ENV{ZORVIK_DEPS_ROOT}/${target}")
    set(from ZORVIK_DEPS_ROOT)
  else()
    set(prefix "/opt/zorvik-deps/${target}")
    set(from "the default")
  endif()
  if(NOT IS_ABSOLUTE "${prefix}")
    message(FATAL_ERROR "zorvik-deps: ${from} must be an absolute path, not '${prefix}'")
  endif()
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  string(REGEX REPLACE "//+" "/" prefix "${prefix}")
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zorvik_deps_prefix("${ZORVIK_DEPS_TARGET}" prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${prefix}")
endif()
