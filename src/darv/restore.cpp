#include <cstdio>

#include "base/log.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"
#include "darv/commands.h"
#include "ssh/client.h"

namespace darv::app {

void restoreCommand(const std::vector<std::string>& args, const config::StateDir& state,
                    const config::Config& cfg, history::Store& store) {
  if (args.size() < 2) base::Fatal("Usage: darv restore <id>");
  const std::string& id = args[1];
  auto found = store.Find(id);
  if (!found || !*found) base::Fatal("Entry not found");
  const history::Entry& entry = **found;

  auto clip = clipboard::NewSystemClipboard();
  (void)clip->Init();  // a failure shows as a failed write below
  std::unique_ptr<ssh::Client> client;
  bool written = false;
  if (entry.Type == "text") {
    written = clip->WriteText(entry.Content);
  } else if (entry.Type == "image") {
    if (entry.NASPath.empty()) base::Fatal("图片记录中缺少远程路径，无法恢复");
    client = std::make_unique<ssh::Client>(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
    if (auto st = client->Connect(); !st) base::Fatalf("SSH 连接失败: {}", st.error());
    auto data = client->ReadFile(entry.NASPath);
    if (!data) base::Fatalf("读取远程图片失败: {}", data.error());
    written = clip->WriteImage(*data);
  } else {
    base::Fatalf("不支持的类型: {}", entry.Type);
  }
  if (!written) base::Fatal("Failed to write to the clipboard");
  std::printf("✓ 已将记录 %s 恢复到剪贴板\n", std::string(base::FirstRunes(id, 14)).c_str());
  if (client) (void)client->Disconnect();
}

}  // namespace darv::app
