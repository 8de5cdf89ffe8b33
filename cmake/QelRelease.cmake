# The release build's protections (QEL_HARDEN, set by the "release" preset):
# position-independent executables, the stack protector, _FORTIFY_SOURCE at
# the highest level the compiler and C library give (3, else 2), full RELRO
# (-z relro -z now), a non-executable stack and a build id. qel_split_debug()
# then moves an executable's symbols and debug information into
# NAME.debug beside it, strips the file and links the two by a debuglink, so
# crash dumps (which name the build id) can be symbolised.
option(QEL_HARDEN "Hardened, stripped executables with separate debug files" OFF)

if(QEL_HARDEN)
  include(CheckPIESupported)
  check_pie_supported()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([=[
#include <cstring>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error fortify level 3 not available
#endif
int main() { return 0; }
]=] QEL_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(QEL_FORTIFY_3)
    set(QEL_FORTIFY_LEVEL 3)
  else()
    set(QEL_FORTIFY_LEVEL 2)
  endif()
  message(STATUS "hardened build: _FORTIFY_SOURCE=${QEL_FORTIFY_LEVEL}")
  add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${QEL_FORTIFY_LEVEL})
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--build-id=sha1)
endif()

# qel_split_debug(TARGET): in a hardened build, TARGET's debug information
# goes to $<TARGET_FILE>.debug and the file itself is stripped (its
# .qelres section and build id stay). Call it after qel_embed_resources.
function(qel_split_debug target)
  if(NOT QEL_HARDEN)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
