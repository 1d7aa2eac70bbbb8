// The console's archive source over the ssh package's Client.
#include "ssh/client.h"
#include "web/handlers.h"

namespace darv::web {
namespace {

class SSHArchive : public ArchiveSource {
 public:
  explicit SSHArchive(const config::SSHConfig& cfg) : client_(ssh::ConfigFrom(cfg)) {}

  base::Status Connect() override { return client_.Connect(); }
  bool Connected() override { return client_.Connected(); }

  base::Result<std::vector<ArchiveEntry>> ListDir(const std::string& path) override {
    auto entries = client_.ListDir(path);
    if (!entries) return base::Fail(entries.error());
    std::vector<ArchiveEntry> out;
    out.reserve(entries->size());
    for (ssh::DirEntry& e : *entries) {
      out.push_back(ArchiveEntry{std::move(e.Name), e.IsDir, e.Size, std::move(e.ModTime)});
    }
    return out;
  }

  base::Result<std::string> ReadFile(const std::string& path) override { return client_.ReadFile(path); }

 private:
  ssh::Client client_;
};

}  // namespace

std::unique_ptr<ArchiveSource> NewSSHArchive(const config::SSHConfig& cfg) {
  return std::make_unique<SSHArchive>(cfg);
}

Server::Server(const config::Config& cfg, std::string addr)
    : Server(cfg, std::move(addr), StatePaths::Default(), NewSSHArchive(cfg.SSH)) {}

}  // namespace darv::web
