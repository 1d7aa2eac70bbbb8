// Appends one entry to a history file: a process that a fault script can
// kill at any moment of an append (or of the compaction it triggers).
#include <cstdio>
#include <string>

#include "history/store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history_append PATH [CONTENT]\n");
    return 2;
  }
  darv::history::Store store(argv[1], 1000);
  darv::history::Entry e;
  e.Type = "text";
  e.Content = argc > 2 ? argv[2] : "appended";
  return store.Append(e) ? 0 : 1;
}
