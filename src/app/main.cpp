/*
 * Prints the launcher's name to standard output and reports success.
 */
#include <cstdio>

int main() {
  std::puts("Corvane Launcher");
  return 0;
}
