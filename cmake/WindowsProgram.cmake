# merlavox_windows_program(<target> GUI|CONSOLE)
# What every Windows program that the project ships has in common: it stands
# alone (the GCC runtime linked in, so nothing but DLLs of Windows is
# imported) and carries none of the toolchain's symbols or debug sections;
# and its entry point narrows the DLL search to the system folder before
# the C runtime starts (host/win32/program_entry.cpp), so that no DLL lying
# beside the program is ever loaded into it. The bootstrapper, its stub,
# hzl.exe and merlavox-pack.exe all come here, so that what protects one
# protects all of them.
function(merlavox_windows_program target kind)
  if(NOT WIN32)
    return()
  endif()
  if(kind STREQUAL "GUI")
    target_link_options(${target} PRIVATE -mwindows)
    set(entry MerlavoxGuiEntry)
  elseif(kind STREQUAL "CONSOLE")
    set(entry MerlavoxConsoleEntry)
  else()
    message(FATAL_ERROR "merlavox_windows_program: GUI or CONSOLE, not ${kind}")
  endif()
  # A source of the target itself, not of a library, so that the linker
  # keeps the entry point however little else refers to it.
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host/win32/program_entry.cpp)
  target_link_libraries(${target} PRIVATE merlavox_host)
  # i686 symbols carry a leading underscore; the linker takes the name as
  # the object file spells it.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(entry _${entry})
  endif()
  target_link_options(${target} PRIVATE -Wl,-e,${entry}
                      -static -static-libgcc -static-libstdc++ -s)
endfunction()
