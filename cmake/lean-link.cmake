# Link options that keep the start-up of the orvale executable close to that of /bin/true.
#
# Every shared library the loader maps and relocates adds to each start (libstdc++ with libm
# and libgcc_s most of all), and so do PIE's relative relocations. So the release binary takes
# libstdc++ and libgcc from their static archives, is linked at a fixed address (no relative
# relocations at start) and drops libraries it does not use. RELRO stays on: -z norelro saved
# nothing measurable (one mprotect), and the GOT stays read-only.
# Nothing here changes behaviour.
option(ORVALE_LEAN_LINK "Link the orvale executable for fast start-up (static libstdc++, no PIE)"
       OFF)

function(orvale_lean_executable target)
  if(NOT ORVALE_LEAN_LINK)
    return()
  endif()
  # Static archives for libcurl's dependencies and zlib (cmake/curl.cmake reads this).
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF ORVALE_STATIC_DEPS ON)
  target_compile_options(${target} PRIVATE -fno-pie)
  target_link_options(${target} PRIVATE
    -no-pie
    -static-libstdc++
    -static-libgcc
    -Wl,--as-needed
    -Wl,-O1
    -Wl,--gc-sections
    -Wl,--hash-style=gnu)
endfunction()
