# merlavox_windows_program(<target> GUI|CONSOLE [SMALL])
# What every Windows program that the project ships has in common: it stands
# alone (the GCC runtime linked in, so nothing but DLLs of Windows is
# imported) and carries none of the toolchain's symbols or debug sections;
# and its entry point narrows the DLL search to the system folder before
# the C runtime starts (host/win32/program_entry.cpp), so that no DLL lying
# beside the program is ever loaded into it. The bootstrapper, its stub,
# hzl.exe and merlavox-pack.exe all come here, so that what protects one
# protects all of them.
#
# SMALL is for the programs that every user downloads, the bootstrapper and
# its stub: optimised whole at the link and for size (see
# merlavox_windows_small_code), and with the
# program's own throw helpers and terminate handler
# (host/win32/lean_runtime.cpp) in place of the C++ library's.
function(merlavox_windows_program target kind)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "SMALL" "" "" ${ARGN})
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
  if(NOT ARG_SMALL)
    # Linked whole from the libraries' plain objects (top CMakeLists.txt).
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    target_link_options(${target} PRIVATE -fno-lto)
  else()
    merlavox_windows_small_code(${target})
    target_link_libraries(${target} PRIVATE merlavox_lean_runtime)
    # The library's copies of what lean_runtime.cpp defines must not come
    # in as well: the link map tells, and the build fails if they do.
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    target_link_options(${target} PRIVATE -Wl,-Map,${map})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DPROGRAM=$<TARGET_FILE:${target}>
              -P ${PROJECT_SOURCE_DIR}/cmake/CheckLeanRuntime.cmake
      VERBATIM)
  endif()
endfunction()

# merlavox_windows_small_code(<target>...)
# The size flags of the Windows bootstrapper, for its own code and for the
# libraries it is made of (hzl.exe shares those, and so is built the same
# way). -Os, together with the link-time optimisation of every Windows build
# (top CMakeLists.txt), so that what the program does not call goes and what
# it calls once is inlined; no locks around the first use of a function's
# static object, since the program runs one thread; and sections that
# nothing refers to are dropped at the link. The decoder's files keep their
# speed through merlavox_speed_critical().
function(merlavox_windows_small_code)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -Os -fno-threadsafe-statics)
    target_link_options(${target} PRIVATE -Os -Wl,--gc-sections)
  endforeach()
endfunction()

# merlavox_speed_critical(<source>...)
# Files whose speed the user waits for: compiled at -O2 in every build,
# whatever the rest of their target is compiled for. At -Os the decoder
# measured 1.42 times slower than at -O3, at -O2 1.11 times. Link-time
# optimisation keeps each function's level as its file was compiled.
function(merlavox_speed_critical)
  if(WIN32)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O2)
  endif()
endfunction()
