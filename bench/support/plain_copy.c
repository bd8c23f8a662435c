// The least a file expansion costs in I/O: a copy through 32 KiB reads and
// writes, as the expansion driver does. Built natively and for Windows, it
// shows how much of the Windows build's time under Wine is Wine's own.
#include <stdio.h>

int main(int argc, char** argv) {
  static unsigned char buffer[32768];
  if (argc != 3) return 2;
  FILE* in = fopen(argv[1], "rb");
  FILE* out = fopen(argv[2], "wb");
  if (!in || !out) return 1;
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (fwrite(buffer, 1, n, out) != n) return 1;
  }
  return ferror(in) || fclose(out) != 0;
}
