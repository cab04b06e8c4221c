// qm-fake-program: stands in for a system program inside a private root. It
// writes "fake" and its arguments, one per line, to standard output and exits
// with status 0, so a test sees that the fake, not the real program, ran.

#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("fake\n", stdout);
  for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
  return 0;
}
