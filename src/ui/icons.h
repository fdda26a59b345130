#pragma once

// The program's icons by resource number, drawn at start-up (16 and 32
// pixels): 128 the program, 146 / 177 / 178 a host with data / not
// connected / connected without data, 131 CPU, 132 Net, 133 Disk, 134
// Memory, 155 to 160 the frames of the flashing tray icon.

#include <QIcon>

namespace ui {

inline constexpr int IDI_MAINFRAME = 128;
inline constexpr int IDI_HOST_DATA = 146;
inline constexpr int IDI_HOST_OFF = 177;
inline constexpr int IDI_HOST_WAIT = 178;
inline constexpr int IDI_HOST_FIRING = 179;
inline constexpr int IDI_HOST_MAINTENANCE = 180; // a host in a maintenance window
inline constexpr int IDI_CPU = 131;
inline constexpr int IDI_NET = 132;
inline constexpr int IDI_DISK = 133;
inline constexpr int IDI_MEMORY = 134;

// A null icon for an unknown number. GUI thread only.
QIcon ResourceIcon(int id);
// The level icons of the log lists (167 Error, 166 Warn, 168 Info, 169
// Debug), by LogLevel number; larger numbers get the Debug icon.
QIcon LevelIcon(int level);

} // namespace ui
