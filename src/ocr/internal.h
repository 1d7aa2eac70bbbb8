// What the files of the ocr package share: the two libraries, opened at run
// time, and the reading of their entry points.
#pragma once

#include <dlfcn.h>

#include <memory>

namespace darv::ocr {

inline constexpr const char* kTesseractLib = "libtesseract.so.5";
inline constexpr const char* kLeptonicaLib = "liblept.so.5";

struct Pix;

struct LibClose {
  void operator()(void* h) const { ::dlclose(h); }
};
using Lib = std::unique_ptr<void, LibClose>;

template <class F>
bool Sym(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

}  // namespace darv::ocr
