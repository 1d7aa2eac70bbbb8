// An archive source in memory that counts its calls and can be switched to
// fail the way an unreachable archive host does.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web/server.h"

namespace darv::webtest {

class FakeArchive : public web::ArchiveSource {
 public:
  base::Status Connect() override {
    if (down) return base::Fail("dial tcp 127.0.0.1:1: connection refused");
    connected = true;
    return {};
  }
  bool Connected() override { return connected; }
  base::Result<std::vector<ssh::DirEntry>> ListDir(const std::string& path) override {
    std::lock_guard lock(mu);
    ++calls;
    paths.push_back(path);
    if (down) return base::Fail("reconnect failed: dial tcp 127.0.0.1:1: connection refused");
    auto it = dirs.find(path);
    if (it == dirs.end()) return base::Failf("ls {}: No such file or directory", path);
    return it->second;
  }
  base::Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu);
    ++calls;
    paths.push_back(path);
    if (down) return base::Fail("reconnect failed: dial tcp 127.0.0.1:1: connection refused");
    auto it = files.find(path);
    if (it == files.end()) return base::Failf("cat {}: No such file or directory", path);
    return it->second;
  }

  std::mutex mu;  // guards calls, paths, dirs and files
  int calls = 0;
  std::vector<std::string> paths;
  std::map<std::string, std::vector<ssh::DirEntry>> dirs;
  std::map<std::string, std::string> files;
  std::atomic<bool> connected{false};
  std::atomic<bool> down{false};
};

}  // namespace darv::webtest
