// Archive requests: how their files are answered.
#include "web/archive_paths.h"

#include <gtest/gtest.h>

namespace darv::web::detail {
namespace {

TEST(Archive, PathsAndContentTypes) {
  struct Case {
    std::string base, request;
    std::string want;  // the remote path, or the refusal's text
  } cases[] = {
      {"/srv/a", "", "/srv/a"},
      {"/srv/a", "2025/04", "/srv/a/2025/04"},
      {"/srv/a", "2025/../2025", "/srv/a/2025"},
      {"/srv/a", "/2025//04/", "/srv/a/2025/04"},
      {"/srv/a", "../other", kOutsideBaseText},
      {"/srv/a", "2025/../../other", kOutsideBaseText},
      {"/srv/a", "../a2", kOutsideBaseText},
      {"~/darv_archive", "2025", "~/darv_archive/2025"},
      {"~/darv_archive", "..", kOutsideBaseText},
      {"/", "../../etc", "/etc"},
      // Control characters would cut (NUL) or bend the remote command.
      {"/srv/a", std::string("2025/x\0.md", 10), kControlCharText},
      {"/srv/a", "2025/x\n.md", kControlCharText},
      {"/srv/a", "2025/\x7f", kControlCharText},
      {"/srv/a", "2025/é.md", "/srv/a/2025/é.md"},
  };
  for (const auto& c : cases) {
    auto got = ResolveArchivePath(c.base, c.request);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.request;
  }

  struct Type {
    std::string path, file, download;
  } types[] = {
      {"a/note.MD", "text/plain; charset=utf-8", "text/markdown; charset=utf-8"},
      {"a/x.txt", "text/plain; charset=utf-8", "application/octet-stream"},
      {"shot.png", "image/png", "image/png"},
      {"a.gif", "image/gif", "application/octet-stream"},
      {"a.JPEG", "image/jpeg", "application/octet-stream"},
      {"a.webp", "application/octet-stream", "application/octet-stream"},
      {"dir.md/noext", "application/octet-stream", "application/octet-stream"},
  };
  for (const auto& t : types) {
    EXPECT_EQ(FileContentType(t.path), t.file) << t.path;
    EXPECT_EQ(DownloadContentType(t.path), t.download) << t.path;
  }
  EXPECT_EQ(ContentDisposition("2025/04/20/shot.png"), "attachment; filename=\"shot.png\"");
  EXPECT_EQ(ContentDisposition("a/b/"), "attachment; filename=\"b\"");
  EXPECT_EQ(ContentDisposition("x\r\nSet-Cookie: a=\"b\".md"),
            "attachment; filename=\"x__Set-Cookie: a=_b_.md\"");
}

}  // namespace
}  // namespace darv::web::detail
