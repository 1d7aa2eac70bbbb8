// An archive source in memory that counts its calls and can be switched to
// fail the way an unreachable archive host does. Files are handed out in
// pieces of 64 KiB as the SSH client hands them; a generated file is made
// piece by piece as it is read, and counts what it made.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "web/server.h"

namespace darv::webtest {

// The byte at offset i of a generated file.
inline char GeneratedByte(uint64_t i) { return static_cast<char>('a' + i % 23); }

class FakeArchive : public web::ArchiveSource {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  base::Status Connect() override {
    if (down) return base::Fail("dial tcp 127.0.0.1:1: connection refused");
    connected = true;
    return {};
  }
  bool Connected() override { return connected; }
  base::Result<std::vector<ssh::DirEntry>> ListDir(const std::string& base,
                                                   const std::string& path) override {
    std::lock_guard lock(mu);
    ++calls;
    paths.push_back(path);
    bases.insert(base);
    if (down) return base::Fail("reconnect failed: dial tcp 127.0.0.1:1: connection refused");
    if (outside.count(path)) return Outside("failed to list directory");
    auto it = dirs.find(path);
    if (it == dirs.end()) return base::Failf("ls {}: No such file or directory", path);
    return it->second;
  }
  base::Status ReadFile(const std::string& base, const std::string& path,
                        const ssh::FileSink& sink) override {
    std::string data;
    uint64_t generated_size = 0;
    bool generated = false;
    {
      std::lock_guard lock(mu);
      ++calls;
      paths.push_back(path);
      bases.insert(base);
      if (down) return base::Fail("reconnect failed: dial tcp 127.0.0.1:1: connection refused");
      if (outside.count(path)) return Outside("failed to read file");
      if (auto g = generated_files.find(path); g != generated_files.end()) {
        generated = true;
        generated_size = g->second;
      } else if (auto it = files.find(path); it != files.end()) {
        data = it->second;
      } else {
        return base::Failf("cat {}: No such file or directory", path);
      }
    }
    if (!generated) {
      if (!sink.Size(static_cast<int64_t>(data.size()))) return base::Fail("stopped");
      for (size_t at = 0; at < data.size(); at += kPiece) {
        if (!sink.Data(std::string_view(data).substr(at, kPiece))) return base::Fail("stopped");
      }
      return {};
    }
    if (!sink.Size(static_cast<int64_t>(generated_size))) return base::Fail("stopped");
    std::string piece(kPiece, '\0');
    for (uint64_t at = 0; at < generated_size; at += kPiece) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, generated_size - at));
      for (size_t i = 0; i < n; ++i) piece[i] = GeneratedByte(at + i);
      produced += n;
      if (!sink.Data(std::string_view(piece.data(), n))) return base::Fail("stopped");
    }
    return {};
  }

  std::mutex mu;  // guards calls, paths, bases, dirs, files, generated_files and outside
  int calls = 0;
  std::vector<std::string> paths;
  std::set<std::string> bases;
  std::map<std::string, std::vector<ssh::DirEntry>> dirs;
  std::map<std::string, std::string> files;
  std::map<std::string, uint64_t> generated_files;  // path -> size
  std::set<std::string> outside;                    // paths the host resolves to outside the base
  std::atomic<uint64_t> produced{0};                // bytes of generated files made so far
  std::atomic<bool> connected{false};
  std::atomic<bool> down{false};

 private:
  static tl::unexpected<base::Error> Outside(std::string_view what) {
    return base::Fail(base::Error::Wrap(base::Error(std::string(ssh::kOutsideBase)), what));
  }
};

}  // namespace darv::webtest
