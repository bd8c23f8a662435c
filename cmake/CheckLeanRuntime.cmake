# Run after the link of a program that carries host/win32/lean_runtime.cpp:
#   cmake -DMAP=<link map> -DPROGRAM=<program> -P CheckLeanRuntime.cmake
# That file defines the C++ library's throw helpers, its exception classes'
# members, its default terminate handler, and the memory and the record of
# its exceptions (kept without thread-local storage, whose emulation then
# has no user left). Should the library's objects that define the same be
# linked as well (because the program came to need a helper or class that
# the file lacks), link-time optimisation lets the linker take one
# definition of each silently; so the link map is read, and the program is
# removed and the build fails instead.
set(library_objects functexcept stdexcept cow-stdexcept vterminate eh_globals eh_alloc emutls
                    unwind-c)
list(JOIN library_objects "|" alternatives)
file(STRINGS "${MAP}" linked REGEX "lib(stdc\\+\\+|gcc_eh)\\.a\\((${alternatives})\\.o\\)")
if(linked)
  list(GET linked 0 first)
  string(STRIP "${first}" first)
  file(REMOVE "${PROGRAM}")
  message(FATAL_ERROR
    "${PROGRAM}: ${first} is linked beside host/win32/lean_runtime.cpp, which defines "
    "the same or makes it needless; define what the program now needs there as well (see the link map ${MAP})")
endif()
