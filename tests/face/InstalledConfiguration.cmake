# The build people install: a fresh Release configuration, as the README's
# install path makes it, must leave the replay camera out.
#
#   cmake -DSOURCE_DIR=<source> -DDEPS_DIR=<prepared models> -DWORK_DIR=<scratch folder>
#         -P InstalledConfiguration.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -DCMAKE_BUILD_TYPE=Release "-DVEYRA_DEPS=${DEPS_DIR}"
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a Release configuration fails:\n${errors}")
endif()

file(STRINGS "${WORK_DIR}/CMakeCache.txt" option REGEX "^VEYRA_REPLAY_CAMERA:")
if(NOT option STREQUAL "VEYRA_REPLAY_CAMERA:BOOL=OFF")
  message(FATAL_ERROR "the replay camera is not off by default: ${option}")
endif()

# What the compiler is told, not only what the cache says.
file(READ "${WORK_DIR}/compile_commands.json" commands)
string(REGEX MATCH "\"command\": \"[^\"]*PlatformCamera\\.cpp\"" camera "${commands}")
if(camera STREQUAL "")
  message(FATAL_ERROR "no compile command for the camera source")
endif()
if(camera MATCHES "VEYRA_REPLAY_CAMERA")
  message(FATAL_ERROR "the camera source is compiled with the replay camera: ${camera}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
