#pragma once

// "Save Displayed List Entries" of the log windows: the entries a list shows,
// written to a text file the user picks.

#include <QString>

#include <functional>
#include <string>

namespace ui {

// Writes a list's entries to the file at `path`; false when it could not.
using ListExporter = std::function<bool(const QString& path)>;

// Asks for a text file, then saves as SaveListTo does.
void SaveListAs(const ListExporter& exportTo);

// Refuses a read-only file (one without its owner's write permission counts
// as read-only even for users the system lets write it anyway), replaces an
// existing file only when the user agrees, and says when writing failed.
void SaveListTo(const std::string& path, const ListExporter& exportTo);

} // namespace ui
