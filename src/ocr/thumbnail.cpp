// Thumbnails for the console: small JPEGs made with Leptonica, opened for
// each one (the console makes them rarely and caches them).
#include <cstdint>
#include <memory>

#include "ocr/internal.h"
#include "ocr/ocr.h"

namespace darv::ocr {

base::Result<std::string> Thumbnail(std::string_view image, int max_side) {
  Lib lept(::dlopen(kLeptonicaLib, RTLD_NOW | RTLD_LOCAL));
  if (!lept) return base::Failf("cannot load {}: {}", kLeptonicaLib, ::dlerror());
  Pix* (*read)(const uint8_t*, size_t) = nullptr;
  void (*destroy)(Pix**) = nullptr;
  int32_t (*width)(const Pix*) = nullptr;
  int32_t (*height)(const Pix*) = nullptr;
  Pix* (*to32)(Pix*) = nullptr;
  Pix* (*scale)(Pix*, int32_t, int32_t) = nullptr;
  int32_t (*write_jpeg)(uint8_t**, size_t*, Pix*, int32_t, int32_t) = nullptr;
  void (*lept_free)(void*) = nullptr;
  void* l = lept.get();
  if (!Sym(l, "pixReadMem", read) || !Sym(l, "pixDestroy", destroy) ||
      !Sym(l, "pixGetWidth", width) || !Sym(l, "pixGetHeight", height) ||
      !Sym(l, "pixConvertTo32", to32) || !Sym(l, "pixScaleToSize", scale) ||
      !Sym(l, "pixWriteMemJpeg", write_jpeg) || !Sym(l, "lept_free", lept_free)) {
    return base::Failf("{} lacks an entry point", kLeptonicaLib);
  }
  struct PixFree {
    void (*destroy)(Pix**);
    void operator()(Pix* p) const { destroy(&p); }
  };
  using PixPtr = std::unique_ptr<Pix, PixFree>;
  PixPtr pix(read(reinterpret_cast<const uint8_t*>(image.data()), image.size()), {destroy});
  if (!pix) return base::Fail("not an image Leptonica can read");
  PixPtr rgb(to32(pix.get()), {destroy});
  if (!rgb) return base::Fail("cannot convert the image");
  pix.reset();
  const int32_t w = width(rgb.get()), h = height(rgb.get());
  if (w > max_side || h > max_side) {
    // The longer side to max_side, the other in proportion (0: keep it so).
    PixPtr small(scale(rgb.get(), w >= h ? max_side : 0, w >= h ? 0 : max_side), {destroy});
    if (!small) return base::Fail("cannot scale the image");
    rgb = std::move(small);
  }
  uint8_t* data = nullptr;
  size_t size = 0;
  constexpr int32_t kQuality = 75;
  if (write_jpeg(&data, &size, rgb.get(), kQuality, 0) != 0 || data == nullptr) {
    return base::Fail("cannot encode the thumbnail");
  }
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

}  // namespace darv::ocr
