#pragma once

#include <map>
#include <string>
#include <vector>

namespace darv::testing {

// A fresh directory under /tmp, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& data, int mode = 0644) const;
  std::string Read(const std::string& name) const;
  // The names of the directory's entries, sorted, hidden ones included: what
  // a writer left behind beside its file.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// Every file below root (hidden ones and those in subfolders included), by
// its path relative to root, with its bytes; empty when root is missing.
std::map<std::string, std::string> ReadTree(const std::string& root);

}  // namespace darv::testing
