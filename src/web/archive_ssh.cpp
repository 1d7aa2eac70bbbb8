// The console's archive source over the ssh package's Client.
#include <atomic>

#include "ssh/client.h"
#include "web/server.h"

namespace darv::web {
namespace {

class SSHArchive : public ArchiveSource {
 public:
  explicit SSHArchive(ssh::Config cfg) : client_(std::move(cfg)) {}

  base::Status Connect() override {
    auto st = client_.Connect();
    connected_ = client_.Connected();
    return st;
  }
  // The client's own answer waits for its connection lock, which a
  // reconnect holds for seconds; the status must not. Only this adapter
  // drives the client, so its state changes only in the calls below.
  bool Connected() override { return connected_; }

  base::Result<std::vector<ssh::DirEntry>> ListDir(const std::string& base,
                                                   const std::string& path) override {
    auto entries = client_.ListDirWithin(base, path);
    connected_ = client_.Connected();
    return entries;
  }

  base::Status ReadFile(const std::string& base, const std::string& path,
                        const ssh::FileSink& sink) override {
    auto st = client_.ReadFileWithin(base, path, sink);
    connected_ = client_.Connected();
    return st;
  }

 private:
  ssh::Client client_;
  std::atomic<bool> connected_{false};
};

}  // namespace

std::unique_ptr<ArchiveSource> NewSSHArchive(const config::SSHConfig& cfg,
                                             const config::StateDir& state) {
  return std::make_unique<SSHArchive>(ssh::ConfigFrom(cfg, state.KnownHostsPath()));
}

Server::Server(const config::Config& cfg, std::string addr, const config::StateDir& state)
    : Server(cfg, std::move(addr), state, NewSSHArchive(cfg.SSH, state)) {}

}  // namespace darv::web
