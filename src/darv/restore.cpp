#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"
#include "darv/commands.h"
#include "index/index.h"
#include "ssh/client.h"

namespace darv::app {
namespace {

// "restore PATH": the text (without its front matter) or PNG image of a file
// below the archive's base, as search prints its path; a path with the base
// in front, as the history records it, is taken too.
void restoreArchived(const std::string& arg, const config::StateDir& state,
                     const clipboard::Session& session, const config::Config& cfg) {
  ssh::Client client(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
  const std::string base = base::CleanPath(client.config().BasePath);
  std::optional<std::string> remote;
  if (base::PathWithin(base, arg)) {
    remote = base::CleanPath(arg);
  } else {
    remote = base::ResolveWithin(base, arg);
  }
  if (!remote || *remote == base) base::Fatal("路径超出归档目录");
  const std::string type = index::TypeOf(*remote);
  // The clipboard takes no other image format.
  const bool png = base::AsciiLower(base::BasePath(*remote)).ends_with(".png");
  if (type != "text" && !png) base::Fatalf("不支持的类型: {}", type);

  if (auto st = client.Connect(); !st) base::Fatalf("SSH 连接失败: {}", st.error());
  auto data = client.ReadFile(*remote);
  if (!data) base::Fatalf("读取远程文件失败: {}", data.error());
  // A failed write shows below (see restoreCommand).
  auto clip = SessionClipboard(cfg, session).clipboard;
  bool written =
      type == "text" ? clip->WriteText(index::StripFrontMatter(*data)) : clip->WriteImage(*data);
  if (!written) base::Fatal("Failed to write to the clipboard");
  std::printf("✓ 已将 %s 恢复到剪贴板\n", arg.c_str());
  (void)client.Disconnect();
}

}  // namespace

void restoreCommand(const std::vector<std::string>& args, const config::StateDir& state,
                    const clipboard::Session& session, const config::Config& cfg,
                    history::Store& store) {
  if (args.size() < 2) base::Fatal("Usage: darv restore <id>");
  const std::string& id = args[1];
  // History ids hold no "/"; archive paths always do.
  if (id.find('/') != std::string::npos) {
    restoreArchived(id, state, session, cfg);
    return;
  }
  auto found = store.Matching(id);
  if (!found || found->empty()) base::Fatal("Entry not found");
  if (found->size() > 1) {
    // Histories written before ids were unique share an id within one
    // second: which entry was meant is the user's to say, by its whole id.
    std::string out = fmt::format("记录 {} 对应 {} 条历史记录，请用完整的 ID 恢复其中一条:\n",
                                  base::EscapeControls(id), found->size());
    for (const history::Entry& e : *found) {
      out +=
          fmt::format("  {}  ({}) {}\n", base::EscapeControls(e.ID), base::EscapeControls(e.Type),
                      base::EscapeControls(base::OneLinePreview(e.Content, 60, 57)));
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    base::Fatalf("Ambiguous id {}: {} entries match", base::EscapeControls(id), found->size());
  }
  const history::Entry& entry = found->front();

  // Writes need no connection of this process's: the serving process
  // makes its own, and its failure shows as a failed write below.
  auto clip = SessionClipboard(cfg, session).clipboard;
  std::unique_ptr<ssh::Client> client;
  auto readRemote = [&](const std::string& path) {
    client = std::make_unique<ssh::Client>(ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath()));
    if (auto st = client->Connect(); !st) base::Fatalf("SSH 连接失败: {}", st.error());
    return client->ReadFile(path);
  };
  bool written = false;
  if (entry.Type == "text") {
    if (!history::FindCut(entry.Content)) {
      written = clip->WriteText(entry.Content);
    } else {
      // The history holds only the head of a long text; the whole text is
      // the archived file's, checked against the hash it was archived with.
      if (entry.NASPath.empty()) base::Fatal("文本记录已截断且缺少远程路径，无法恢复");
      auto file = readRemote(entry.NASPath);
      if (!file) base::Fatalf("读取远程文本失败: {}", file.error());
      auto text = ssh::ArchivedText(*file);
      if (!text) base::Fatalf("读取远程文本失败: {}", text.error());
      written = clip->WriteText(*text);
    }
  } else if (entry.Type == "image") {
    if (entry.NASPath.empty()) base::Fatal("图片记录中缺少远程路径，无法恢复");
    auto data = readRemote(entry.NASPath);
    if (!data) base::Fatalf("读取远程图片失败: {}", data.error());
    written = clip->WriteImage(*data);
  } else {
    base::Fatalf("不支持的类型: {}", entry.Type);
  }
  if (!written) base::Fatal("Failed to write to the clipboard");
  // The id as typed, as long as the entry's short id (14 characters for
  // the first entry of its second).
  const size_t shown = std::max<size_t>(14, base::RuneCount(history::ShortID(entry.ID)));
  std::printf("✓ 已将记录 %s 恢复到剪贴板\n",
              base::EscapeControls(base::FirstRunes(id, shown)).c_str());
  if (client) (void)client->Disconnect();
}

}  // namespace darv::app
