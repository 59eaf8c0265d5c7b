// The desktop portal's remote desktop session (org.freedesktop.portal.RemoteDesktop),
// for keyboard and pointer: no dialog on KDE Plasma; a dialog at each session
// start on GNOME. Keeps the portal's restore token in the backend's store. See
// remote_session.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "input/backends/remote_session.h"

// Is the portal on bus (or activatable), and its RemoteDesktop interface's
// version; 0 when either is missing (why in *error). Synchronous: may start the
// portal.
std::uint32_t portal_version(sd_bus* bus, std::string* error);

std::unique_ptr<RemoteSession> portal_session_create(SdBusLoop& bus, SessionOwner& owner,
                                                     std::uint32_t version);
