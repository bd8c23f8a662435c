# merlavox_windows_program(<target> GUI|CONSOLE)
# What every Windows program that the project ships has in common: it stands
# alone (the GCC runtime linked in, so nothing but DLLs of Windows is
# imported) and carries none of the toolchain's symbols or debug sections.
# The bootstrapper, its stub, hzl.exe and merlavox-pack.exe all come here,
# so that what protects one protects all of them.
function(merlavox_windows_program target kind)
  if(NOT WIN32)
    return()
  endif()
  if(kind STREQUAL "GUI")
    target_link_options(${target} PRIVATE -mwindows)
  elseif(NOT kind STREQUAL "CONSOLE")
    message(FATAL_ERROR "merlavox_windows_program: GUI or CONSOLE, not ${kind}")
  endif()
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -s)
endfunction()
