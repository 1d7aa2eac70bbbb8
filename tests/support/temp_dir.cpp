/*
 * Gives tests a private folder with whole-file reads and writes, plus a snapshot of a directory
 * tree. The folder lives exactly as long as its TempDir, so paths from it must not be used
 * afterwards.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace darv::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/darv-test-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, which is why it is a writable array.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with ec does not report errors by throwing, which a destructor must avoid.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& data, int mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The block closes the file before chmod, so a read-only mode cannot get in the way of the
    // write.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::Read(const std::string& name) const {
  // A missing file reads as "", just like an empty one.
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root sets ec at once and leaves the map empty; a later error ends the walk with what
  // was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[fs::relative(it->path(), root).string()] = ss.str();
  }
  return out;
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace darv::testing
