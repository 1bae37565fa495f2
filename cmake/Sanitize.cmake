# Sanitizer builds of the project's own code: -DVEYRA_SANITIZE=address,undefined
# or -DVEYRA_SANITIZE=thread. Only targets that go through veyra_strict are
# instrumented; Debian's libraries (dlib, OpenCV, Qt, GLib, GoogleTest) stay
# as they are, and so does the PAM module, which the system's setuid sudo
# loads and which cannot carry a sanitizer runtime into it.
set(VEYRA_SANITIZE "" CACHE STRING "Sanitizers for Veyra's own code: address,undefined | thread | empty for none")
# The fuzzers (tests/fuzz, clang only) need the code under test compiled with
# libFuzzer's coverage hooks, and a sanitizer to turn faults into crashes.
option(VEYRA_FUZZ "Build the libFuzzer targets in tests/fuzz (clang, with VEYRA_SANITIZE=address,undefined)" OFF)
if(VEYRA_FUZZ AND NOT VEYRA_SANITIZE)
  set(VEYRA_SANITIZE "address,undefined" CACHE STRING "" FORCE)
endif()

set(VEYRA_SANITIZE_COMPILE_OPTIONS "")
set(VEYRA_SANITIZE_LINK_OPTIONS "")
set(VEYRA_SANITIZE_DEFAULTS "")
if(VEYRA_SANITIZE)
  string(REPLACE "," ";" sanitizers "${VEYRA_SANITIZE}")
  foreach(sanitizer IN LISTS sanitizers)
    if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "VEYRA_SANITIZE: unknown sanitizer '${sanitizer}' (address, undefined, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST sanitizers AND "address" IN_LIST sanitizers)
    message(FATAL_ERROR "VEYRA_SANITIZE: thread and address cannot be combined; build them in two trees")
  endif()

  # Every fault stops the program: a report that scrolls past in a passing
  # test is never read.
  set(VEYRA_SANITIZE_COMPILE_OPTIONS -fsanitize=${VEYRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  set(VEYRA_SANITIZE_LINK_OPTIONS -fsanitize=${VEYRA_SANITIZE})
  if(VEYRA_FUZZ)
    list(APPEND VEYRA_SANITIZE_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endif()
  # GCC's flow analysis sees the sanitizers' extra branches and warns of
  # values "maybe used uninitialized" in std::optional that the normal build
  # (where -Werror holds for every warning) shows are not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VEYRA_SANITIZE_COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()

  # The runtime's options and suppressions are compiled into every program,
  # so they hold where the environment does not reach: programs that tests
  # start as another user, through su or sudo, which drop ASAN_OPTIONS and
  # friends. Settings in the environment still override them.
  set(suppressions_dir "${CMAKE_SOURCE_DIR}/tests/sanitize")
  function(veyra_sanitize_embed file variable)
    file(READ "${file}" text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
    set(${variable} "\"${text}\"" PARENT_SCOPE)
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endfunction()
  veyra_sanitize_embed("${suppressions_dir}/lsan.supp" VEYRA_LSAN_SUPPRESSIONS)
  veyra_sanitize_embed("${suppressions_dir}/tsan.supp" VEYRA_TSAN_SUPPRESSIONS)
  set(VEYRA_SANITIZE_DEFAULTS "${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/SanitizerDefaults.cpp.in" "${VEYRA_SANITIZE_DEFAULTS}" @ONLY)
  add_library(veyra_sanitizer_defaults OBJECT "${VEYRA_SANITIZE_DEFAULTS}")
endif()

function(veyra_sanitize target)
  if(NOT VEYRA_SANITIZE)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${VEYRA_SANITIZE_COMPILE_OPTIONS})
  # PUBLIC: a static library's instrumented code needs the runtime in every
  # program that links it.
  target_link_options(${target} PUBLIC ${VEYRA_SANITIZE_LINK_OPTIONS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # Linked in as an object rather than added to the program's sources,
    # which other build files read to make variants of a program.
    target_link_options(${target} PRIVATE $<TARGET_OBJECTS:veyra_sanitizer_defaults>)
    add_dependencies(${target} veyra_sanitizer_defaults)
    # The runtime replaces crypt_r with a wrapper that finds the real one
    # only if libcrypt is loaded at start; pam_unix brings it in later (the
    # login-password check), and the wrapper would call a null pointer.
    if("address" IN_LIST sanitizers)
      target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" -l:libcrypt.so.1 "LINKER:--pop-state")
    endif()
    # Relinked when the options or suppressions change.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VEYRA_SANITIZE_DEFAULTS}")
  endif()
endfunction()
