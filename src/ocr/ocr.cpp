// Tesseract through its C interface, opened with dlopen while an Engine is
// loaded. Nothing of the library is linked: a darv without it installed
// runs, and reports recognition as unavailable.
#include "ocr/ocr.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "ocr/internal.h"

namespace darv::ocr {
namespace {

// Tesseract's page segmentation mode 3, a page of any layout (PSM_AUTO):
// screenshots have columns, side bars and panels, which a single block
// (mode 6) would run together; finding them is a few per cent of the cost.
constexpr int kPsmAuto = 3;
// The LSTM recogniser alone (OEM_LSTM_ONLY). Debian's models are the small
// "fast" LSTM ones and hold nothing else; a model installed by hand that also
// carries the old engine's is read the same way.
constexpr int kOemLstmOnly = 1;
// Levels of Tesseract's result iterator: a line of text.
constexpr int kLevelLine = 2;
// A line the first language reads with a confidence below this (0 to 100)
// is another language's, or no text: in generated screenshots English
// reads at 90 or more, Chinese read as English at 10 to 35.
constexpr float kLanguageConfidence = 60;
// An image darker than this on average (0 black, 255 white) is read
// inverted: light text on a dark theme. Tesseract would otherwise read
// each such line twice, the second time inverted.
constexpr float kDarkBelow = 110;
// Screenshots carry no resolution; at 96 dpi UI text reads as 9 to 12 pt,
// which keeps Tesseract from guessing (and saying so on standard error).
constexpr int kScreenPpi = 96;
// Text smaller than this (a screenshot at 12 px has an x-height of about 6)
// loses strokes in Tesseract's binarisation: images up to this size are
// scaled up twice first. Larger ones are read as they are, and very large
// ones scaled down to kMaxPixels, where text is big enough anyway.
constexpr int64_t kUpscaleBelow = 1000 * 700;
constexpr int64_t kMaxPixels = 4000 * 3000;

struct TessBaseAPI;
struct TessResultIterator;

// Leptonica and Tesseract entry points, as the C headers declare them.
struct Api {
  Pix* (*pixReadMem)(const uint8_t*, size_t) = nullptr;
  void (*pixDestroy)(Pix**) = nullptr;
  int32_t (*pixGetWidth)(const Pix*) = nullptr;
  int32_t (*pixGetHeight)(const Pix*) = nullptr;
  Pix* (*pixConvertTo8)(Pix*, int32_t) = nullptr;
  Pix* (*pixScale)(Pix*, float, float) = nullptr;
  Pix* (*pixInvert)(Pix*, Pix*) = nullptr;
  int32_t (*pixGetAverageMasked)(Pix*, Pix*, int32_t, int32_t, int32_t, int32_t, float*) = nullptr;
  TessBaseAPI* (*TessBaseAPICreate)() = nullptr;
  void (*TessBaseAPIDelete)(TessBaseAPI*) = nullptr;
  int (*TessBaseAPISetVariable)(TessBaseAPI*, const char*, const char*) = nullptr;
  int (*TessBaseAPIInit2)(TessBaseAPI*, const char*, const char*, int) = nullptr;
  void (*TessBaseAPISetPageSegMode)(TessBaseAPI*, int) = nullptr;
  void (*TessBaseAPISetImage2)(TessBaseAPI*, Pix*) = nullptr;
  void (*TessBaseAPISetSourceResolution)(TessBaseAPI*, int) = nullptr;
  int (*TessBaseAPIRecognize)(TessBaseAPI*, void*) = nullptr;
  char* (*TessBaseAPIGetUTF8Text)(TessBaseAPI*) = nullptr;
  TessResultIterator* (*TessBaseAPIGetIterator)(TessBaseAPI*) = nullptr;
  char* (*TessResultIteratorGetUTF8Text)(const TessResultIterator*, int) = nullptr;
  float (*TessResultIteratorConfidence)(const TessResultIterator*, int) = nullptr;
  int (*TessResultIteratorNext)(TessResultIterator*, int) = nullptr;
  void (*TessResultIteratorDelete)(TessResultIterator*) = nullptr;
  void (*TessDeleteText)(const char*) = nullptr;
  void (*TessBaseAPIClear)(TessBaseAPI*) = nullptr;
  void (*TessBaseAPIEnd)(TessBaseAPI*) = nullptr;
};

// Opens both libraries and reads the entry points.
base::Status Open(Lib& lept, Lib& tess, Api& api) {
  lept.reset(::dlopen(kLeptonicaLib, RTLD_NOW | RTLD_LOCAL));
  if (!lept) return base::Failf("cannot load {}: {}", kLeptonicaLib, ::dlerror());
  tess.reset(::dlopen(kTesseractLib, RTLD_NOW | RTLD_LOCAL));
  if (!tess) return base::Failf("cannot load {}: {}", kTesseractLib, ::dlerror());
  void* l = lept.get();
  void* t = tess.get();
  const bool all = Sym(l, "pixReadMem", api.pixReadMem) && Sym(l, "pixDestroy", api.pixDestroy) &&
                   Sym(l, "pixGetWidth", api.pixGetWidth) &&
                   Sym(l, "pixGetHeight", api.pixGetHeight) &&
                   Sym(l, "pixConvertTo8", api.pixConvertTo8) && Sym(l, "pixScale", api.pixScale) &&
                   Sym(l, "pixInvert", api.pixInvert) &&
                   Sym(l, "pixGetAverageMasked", api.pixGetAverageMasked) &&
                   Sym(t, "TessBaseAPICreate", api.TessBaseAPICreate) &&
                   Sym(t, "TessBaseAPIDelete", api.TessBaseAPIDelete) &&
                   Sym(t, "TessBaseAPISetVariable", api.TessBaseAPISetVariable) &&
                   Sym(t, "TessBaseAPIInit2", api.TessBaseAPIInit2) &&
                   Sym(t, "TessBaseAPISetPageSegMode", api.TessBaseAPISetPageSegMode) &&
                   Sym(t, "TessBaseAPISetImage2", api.TessBaseAPISetImage2) &&
                   Sym(t, "TessBaseAPISetSourceResolution", api.TessBaseAPISetSourceResolution) &&
                   Sym(t, "TessBaseAPIRecognize", api.TessBaseAPIRecognize) &&
                   Sym(t, "TessBaseAPIGetUTF8Text", api.TessBaseAPIGetUTF8Text) &&
                   Sym(t, "TessBaseAPIGetIterator", api.TessBaseAPIGetIterator) &&
                   Sym(t, "TessResultIteratorGetUTF8Text", api.TessResultIteratorGetUTF8Text) &&
                   Sym(t, "TessResultIteratorConfidence", api.TessResultIteratorConfidence) &&
                   Sym(t, "TessResultIteratorNext", api.TessResultIteratorNext) &&
                   Sym(t, "TessResultIteratorDelete", api.TessResultIteratorDelete) &&
                   Sym(t, "TessDeleteText", api.TessDeleteText) &&
                   Sym(t, "TessBaseAPIClear", api.TessBaseAPIClear) &&
                   Sym(t, "TessBaseAPIEnd", api.TessBaseAPIEnd);
  if (!all) return base::Failf("{} lacks an entry point: {}", kTesseractLib, ::dlerror());
  // Leptonica's messages (about an image it cannot read) go nowhere: the
  // error comes back as a value.
  int32_t (*severity)(int32_t) = nullptr;
  constexpr int32_t kSeverityNone = 6;
  if (Sym(l, "setMsgSeverity", severity)) severity(kSeverityNone);
  return {};
}

// One Tesseract instance with its models, ended and deleted with it.
struct Handle {
  const Api* api = nullptr;
  TessBaseAPI* handle = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle != nullptr) {
      api->TessBaseAPIEnd(handle);
      api->TessBaseAPIDelete(handle);
    }
  }
};

}  // namespace

// Two instances, each loaded when first needed: the first language alone,
// which reads most screenshots by itself, and all the languages together
// (Tesseract then tries the others on each line the first reads poorly),
// for an image where the first one does not do. Both are reused image
// after image: Clear keeps the models, End would drop them.
struct Engine::Library {
  Lib lept, tess;
  Api api;
  Handle first, all;
};

Engine::Engine(std::vector<std::string> languages, std::string data_dir)
    : languages_(std::move(languages)), dataDir_(std::move(data_dir)) {}

Engine::~Engine() { Release(); }

bool Engine::Loaded() const { return library_ != nullptr; }

void Engine::Release() {
  if (!library_) return;
  library_.reset();
  // The models' memory lies among the process's own blocks: give its pages
  // back rather than keep them.
  ::malloc_trim(0);
}

namespace {

// Loads an instance of the models for langs ("eng", "eng+chi_sim").
base::Status Load(const Api& api, Handle& h, const std::string& data_dir,
                  const std::string& langs) {
  h.api = &api;
  h.handle = api.TessBaseAPICreate();
  if (h.handle == nullptr) return base::Fail("cannot create a Tesseract instance");
  // Set before Init: its warnings go nowhere rather than to the daemon's log.
  (void)api.TessBaseAPISetVariable(h.handle, "debug_file", "/dev/null");
  if (api.TessBaseAPIInit2(h.handle, data_dir.c_str(), langs.c_str(), kOemLstmOnly) != 0) {
    return base::Failf("cannot load the Tesseract models {} from {}", langs, data_dir);
  }
  api.TessBaseAPISetPageSegMode(h.handle, kPsmAuto);
  // Paragraphs from the layout, before recognition, rather than from the
  // recognised text after it: the index keeps no paragraphs, and that pass
  // walks the page once per line.
  (void)api.TessBaseAPISetVariable(h.handle, "paragraph_text_based", "0");
  return {};
}

// Recognises the image set in h line by line: the text, and whether every
// line reads with a confidence of at least kLanguageConfidence.
struct Lines {
  std::string text;
  bool confident = true;
};
base::Result<Lines> ReadLines(const Api& api, TessBaseAPI* h) {
  if (api.TessBaseAPIRecognize(h, nullptr) != 0) {
    return base::Fail("Tesseract could not read the image");
  }
  Lines out;
  TessResultIterator* it = api.TessBaseAPIGetIterator(h);
  if (it == nullptr) return out;  // no text at all
  do {
    char* line = api.TessResultIteratorGetUTF8Text(it, kLevelLine);
    if (line == nullptr) continue;
    out.text += line;
    api.TessDeleteText(line);
    if (api.TessResultIteratorConfidence(it, kLevelLine) < kLanguageConfidence) {
      out.confident = false;
    }
  } while (api.TessResultIteratorNext(it, kLevelLine) != 0);
  api.TessResultIteratorDelete(it);
  return out;
}

}  // namespace

base::Result<std::string> Engine::Recognize(std::string_view image) {
  if (languages_.empty()) return base::Fail("no language to recognise");
  if (!library_) {
    auto l = std::make_unique<Library>();
    if (auto st = Open(l->lept, l->tess, l->api); !st) return base::Fail(st.error());
    library_ = std::move(l);
    if (auto st = Load(library_->api, library_->first, dataDir_, languages_.front()); !st) {
      library_.reset();
      return base::Fail(st.error());
    }
    (void)library_->api.TessBaseAPISetVariable(library_->first.handle, "tessedit_do_invert", "0");
  }
  const Api& api = library_->api;
  struct PixFree {
    const Api* api;
    void operator()(Pix* p) const { api->pixDestroy(&p); }
  };
  using PixPtr = std::unique_ptr<Pix, PixFree>;
  const PixFree pix_free{&api};
  PixPtr pix(api.pixReadMem(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
             pix_free);
  if (!pix) return base::Fail("not an image Leptonica can read");
  const int64_t pixels = int64_t{api.pixGetWidth(pix.get())} * api.pixGetHeight(pix.get());
  if (pixels <= 0) return std::string();
  // Grey first: a colour screenshot costs three times the memory to scale.
  PixPtr grey(api.pixConvertTo8(pix.get(), 0), pix_free);
  if (!grey) return base::Fail("cannot convert the image to grey");
  pix.reset();
  float scale = 1;
  if (pixels <= kUpscaleBelow) {
    scale = 2;
  } else if (pixels > kMaxPixels) {
    scale = static_cast<float>(std::sqrt(static_cast<double>(kMaxPixels) / pixels));
  }
  if (scale != 1) {
    PixPtr scaled(api.pixScale(grey.get(), scale, scale), pix_free);
    if (!scaled) return base::Fail("cannot scale the image");
    grey = std::move(scaled);
  }
  // Tesseract reads dark text on light. The first instance does not try a
  // poorly read line again inverted: that would double the cost of every
  // line it cannot read (another language's, or light on a dark part of a
  // light image); those go to the second instance, which does.
  constexpr int32_t kMeanAbsVal = 1;  // Leptonica's L_MEAN_ABSVAL
  constexpr int32_t kSampleEvery = 4;
  float mean = 255;
  if (api.pixGetAverageMasked(grey.get(), nullptr, 0, 0, kSampleEvery, kMeanAbsVal, &mean) == 0 &&
      mean < kDarkBelow) {
    PixPtr inverted(api.pixInvert(nullptr, grey.get()), pix_free);
    if (!inverted) return base::Fail("cannot invert the image");
    grey = std::move(inverted);
  }
  const int ppi = static_cast<int>(kScreenPpi * scale);
  // The first language alone: with every language at once, Tesseract reads
  // each line it does not take for a dictionary word again in the others,
  // which on an English page costs a third more for the same words.
  TessBaseAPI* first = library_->first.handle;
  api.TessBaseAPISetImage2(first, grey.get());
  api.TessBaseAPISetSourceResolution(first, ppi);
  auto lines = ReadLines(api, first);
  api.TessBaseAPIClear(first);
  if (!lines) return base::Fail(lines.error());
  if (lines->confident || languages_.size() == 1) return CleanText(lines->text);
  // A line the first language cannot read: the image again with all of
  // them, which reads each line in the language that suits it.
  if (library_->all.handle == nullptr) {
    std::string langs;
    for (const std::string& lang : languages_) langs += (langs.empty() ? "" : "+") + lang;
    if (auto st = Load(api, library_->all, dataDir_, langs); !st) return base::Fail(st.error());
  }
  TessBaseAPI* all = library_->all.handle;
  api.TessBaseAPISetImage2(all, grey.get());
  api.TessBaseAPISetSourceResolution(all, ppi);
  char* text = api.TessBaseAPIGetUTF8Text(all);
  api.TessBaseAPIClear(all);
  if (text == nullptr) return base::Fail("Tesseract could not read the image");
  std::string out = CleanText(text);
  api.TessDeleteText(text);
  return out;
}

}  // namespace darv::ocr
