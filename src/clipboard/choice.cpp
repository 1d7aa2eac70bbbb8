// The choice of backend for a session.
#include "clipboard/wayland_internal.h"

namespace darv::clipboard {

base::Result<Backend> ParseBackend(std::string_view name) {
  if (name == "auto") return Backend::kAuto;
  if (name == "wayland") return Backend::kWayland;
  if (name == "x11") return Backend::kX11;
  return base::Failf("unknown clipboard backend \"{}\" (auto, wayland or x11)", name);
}

ChosenClipboard ChooseClipboard(Backend backend, const Session& session) {
  auto x11 = [&](std::string why) {
    std::string shown = session.x_display.empty() ? "$DISPLAY (not set)" : session.x_display;
    std::string text = "x11 on " + shown;
    if (!why.empty()) text += " (" + why + ")";
    return ChosenClipboard{NewX11Clipboard(session.x_display), std::move(text)};
  };
  auto wayland = [&](std::string detail) {
    return ChosenClipboard{NewWaylandClipboard(session.wayland_display),
                           "wayland (" + std::move(detail) + ")"};
  };
  switch (backend) {
    case Backend::kX11:
      return x11("");
    case Backend::kWayland:
      return wayland("on " + (session.wayland_display.empty() ? std::string("$WAYLAND_DISPLAY")
                                                              : session.wayland_display));
    case Backend::kAuto:
      break;
  }
  if (session.wayland_display.empty()) return x11("");
  std::string detail;
  switch (wayland::Connection::Probe(session.wayland_display, &detail)) {
    case wayland::Offers::kDataControl:
      return wayland(detail);
    case wayland::Offers::kNoDataControl:
      // GNOME's compositor: its X11 clipboard, through XWayland, is bridged
      // to the Wayland one.
      return x11(detail + ": the clipboard is read through XWayland");
    case wayland::Offers::kUnreachable:
      break;
  }
  if (!session.x_display.empty()) return x11(detail);
  // Nothing else to try: the compositor may just not be up yet.
  return wayland(detail + "; connecting when it is");
}

}  // namespace darv::clipboard
