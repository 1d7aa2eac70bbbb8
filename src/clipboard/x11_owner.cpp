// Who owns the CLIPBOARD selection, for the applications the user excluded:
// the owner window's WM_CLASS (or that of its client leader, where toolkits
// that own the selection from a hidden window name the application) and
// the name of the process its _NET_WM_PID gives.
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files.h"
#include "base/utf8.h"
#include "clipboard/x11_internal.h"

namespace darv::clipboard::x11 {
namespace {

// One CARDINAL or WINDOW value of a window's property.
std::optional<unsigned long> One(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> v;
  if (data != nullptr && actual == type && format == 32 && n == 1) {
    v = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return v;
}

// WM_CLASS: the instance and the class name, each ended by a NUL.
void ClassOf(Display* d, Window w, std::vector<std::string>& names) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XA_WM_CLASS, 0, 256, False, XA_STRING, &actual, &format, &n, &after,
                         &data) != Success) {
    return;
  }
  if (data != nullptr && actual == XA_STRING && format == 8) {
    std::string_view all(reinterpret_cast<const char*>(data), n);
    while (!all.empty()) {
      size_t end = all.find('\0');
      if (end != 0) names.emplace_back(all.substr(0, end));
      all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
    }
  }
  if (data != nullptr) XFree(data);
}

// The process's name (comm) and the file name of its program (argv[0]).
void ProcessNames(unsigned long pid, std::vector<std::string>& names) {
  if (pid == 0) return;
  if (auto comm = base::ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", 4096)) {
    names.emplace_back(base::TrimSpace(*comm));
  }
  if (auto cmd = base::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", 64 * 1024)) {
    std::string argv0 = cmd->substr(0, cmd->find('\0'));
    if (size_t slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (!argv0.empty()) names.push_back(std::move(argv0));
  }
}

}  // namespace

std::string Reader::excludedOwner(Window owner) const {
  Display* d = dpy_;
  std::vector<std::string> names;
  ClassOf(d, owner, names);
  auto pid = One(d, owner, a_.net_wm_pid, XA_CARDINAL);
  const Atom leader_atom = XInternAtom(d, "WM_CLIENT_LEADER", False);
  if (auto leader = One(d, owner, leader_atom, XA_WINDOW); leader && *leader != owner) {
    ClassOf(d, *leader, names);
    if (!pid) pid = One(d, *leader, a_.net_wm_pid, XA_CARDINAL);
  }
  if (pid) ProcessNames(*pid, names);
  for (const auto& want : excluded_) {
    for (const auto& name : names) {
      if (!want.empty() && base::EqualFold(name, want)) return want;
    }
  }
  return "";
}

}  // namespace darv::clipboard::x11
