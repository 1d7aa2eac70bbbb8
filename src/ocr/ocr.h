// Text in images: what Tesseract reads in a screenshot, for the search
// index. The library (libtesseract, with Leptonica for decoding the image)
// is opened at run time when the first image comes, so that a process that
// recognises nothing maps none of it. Once opened it stays mapped (it has
// unique C++ symbols, which dlclose cannot unload); Release frees its
// models (most of the 80 MB). A process that must give everything back,
// the daemon, recognises in a helper process that ends when idle.
//
// Recognition runs on the calling thread only: PrepareProcess, called by
// the entry point before any thread starts, keeps the library's OpenMP
// loops to that one thread (by default they take every core, several
// times the CPU for the same result), and an executable that links this
// package exports stand-ins for libgomp's entry points that run each
// parallel region in place, without a team of one per region.
//
// Threads: an Engine is used by one thread at a time; Probe and
// CleanText are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace darv::ocr {

// Where Debian's tesseract-ocr-* packages put the language models.
inline constexpr const char* kDataDir = "/usr/share/tesseract-ocr/5/tessdata";

// What this machine can recognise with.
struct Installed {
  bool Library = false;                // libtesseract and Leptonica load
  std::string Problem;                 // why not, when !Library
  std::vector<std::string> Languages;  // models in the data folder, sorted ("osd" left out)
};

// Looks for the library's files (without loading it) and the models in dir.
Installed Probe(const std::string& data_dir = kDataDir);

// What to recognise with, from the settings (index.ocr, nullopt when not
// set, and index.ocr_languages, empty for the default) and what is
// installed: no languages when recognition is off or impossible, and a
// warning (without level tag) when something asked for, or by default
// expected, is missing.
struct Choice {
  std::vector<std::string> Languages;
  std::string Warning;
};
Choice Choose(const Installed& installed, std::optional<bool> enabled,
              const std::vector<std::string>& wanted);

// Limits the library's OpenMP threads to one. Call before any thread
// starts (it sets the environment that OpenMP reads when it loads).
void PrepareProcess();

// Recognised text as the index keeps it: lines trimmed, runs of blanks
// one space, empty lines dropped, and no space between two characters of
// scripts written without spaces (Tesseract puts one between every two
// Chinese characters), so that "会议" finds "会 议".
std::string CleanText(std::string_view raw);

// A JPEG thumbnail of an image (PNG, or any format Leptonica reads) whose
// longer side is at most max_side pixels (an image that fits is re-encoded
// at its size): a few KB for the web console's lists. Leptonica is opened
// for the call and closed again.
[[nodiscard]] base::Result<std::string> Thumbnail(std::string_view image, int max_side);

class Engine {
 public:
  // Nothing is loaded until the first Recognize.
  explicit Engine(std::vector<std::string> languages, std::string data_dir = kDataDir);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The text in an image (PNG, or any format Leptonica reads), cleaned
  // (CleanText); "" for an image without text. Loads the library and the
  // models on first use and keeps them until Release. Fails when the
  // library or a model cannot be loaded, or the image cannot be decoded.
  [[nodiscard]] base::Result<std::string> Recognize(std::string_view image);

  // Lets go of the models (the library stays mapped), and hands the freed
  // heap back to the system.
  void Release();
  bool Loaded() const;

  const std::vector<std::string>& languages() const { return languages_; }

 private:
  struct Library;
  const std::vector<std::string> languages_;
  const std::string dataDir_;
  std::unique_ptr<Library> library_;
};

}  // namespace darv::ocr
