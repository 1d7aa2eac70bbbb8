// The display pieces every part of the X11 backend uses.
#include <iterator>

#include "clipboard/x11_internal.h"

namespace darv::clipboard::x11 {

int ignoreXError(Display*, XErrorEvent*) { return 0; }
int quietIOError(Display*) { return 0; }

Atoms Atoms::intern(Display* d) {
  const char* names[] = {"CLIPBOARD",   "TARGETS", "TIMESTAMP",     "INCR",      "UTF8_STRING",
                         kMimeTextUtf8, kMimePng,  kMimeSecretHint, "DARV_CLIP", "_NET_WM_PID"};
  Atom a[std::size(names)];
  XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
  return Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]};
}

}  // namespace darv::clipboard::x11
