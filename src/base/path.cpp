#include "base/path.h"

#include <vector>

namespace darv::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string BasePath(std::string_view p) {
  std::string clean = CleanPath(p);
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool PathWithin(std::string_view parent, std::string_view child) {
  std::string a = CleanPath(parent);
  std::string b = CleanPath(child);
  if (a == b) return true;
  if (a == "/") return b.size() > 1 && b.front() == '/';
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

std::optional<std::string> ResolveWithin(std::string_view base, std::string_view request) {
  std::string joined = CleanPath(std::string(base) + "/" + std::string(request));
  if (!PathWithin(base, joined)) return std::nullopt;
  return joined;
}

}  // namespace darv::base
