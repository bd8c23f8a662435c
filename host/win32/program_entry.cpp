// The first instructions of every shipped Windows program. The system
// resolves the static imports (kernel32 and the C runtime's msvcrt, which
// KnownDLLs serves) and then calls the entry point; the C runtime's own
// entry would run the static initialisers next, and any of them could load
// a DLL. So the entry point narrows the DLL search to the system folder
// first and only then hands over to the runtime's entry, which sets up the
// runtime, runs the initialisers and calls main.
#include "host/win32/system_library.h"

extern "C" {

// mingw-w64's entry points, for GUI and console programs.
int WinMainCRTStartup();
int mainCRTStartup();

int MerlavoxGuiEntry() {
  host::win32::NarrowDllSearch();
  return WinMainCRTStartup();
}

int MerlavoxConsoleEntry() {
  host::win32::NarrowDllSearch();
  return mainCRTStartup();
}

}  // extern "C"
