#pragma once
// The desktop's ways of starting the launcher: shortcuts on the desktop and in the start
// menu, opening document types, and starting with the user's session. Everything here is
// best effort and reports nothing.
//
// On Windows the shortcuts are .lnk files made by the PowerShell texts the caller passes,
// stamped with the identity afterwards; document types and starting with Windows are the
// registry values the caller writes, so the two document and session calls do nothing there.
// On the free desktops they are desktop entries (with the icon in the user's icon theme and
// the applications folder's MIME cache kept up to date), the user's default applications
// list and an autostart entry.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// One picture of the program's icon: a square PNG file of `side` pixels.
struct ShortcutIcon {
  int side = 0;
  std::string png;
};

struct ShortcutSet {
  std::string name;              // the shortcut's label and file name: "Corvane"
  std::string group;             // the start menu folder holding the second one
  std::filesystem::path target;  // the program both start
  std::filesystem::path working_dir;
  std::string app_id;                       // groups the program's windows with the shortcuts
  std::vector<std::string> document_types;  // MIME types the program opens
  std::vector<ShortcutIcon> icons;          // the program's icon; none: the desktop's default
  std::string creation_script;              // PowerShell text that makes the .lnk files
  std::string removal_script;               // PowerShell text that removes them
};

// Makes (or replaces) the desktop shortcut and the one in the start menu folder, with the
// set's icon, and lets the desktop know which document types the program opens.
void create_shortcuts(const ShortcutSet& set);
// Removes the desktop shortcut, the whole start menu folder with everything in it and the
// icon, and takes the program off the desktop's list for the document types.
void remove_shortcuts(const ShortcutSet& set);
// Makes the start menu shortcut the user's default for the set's document types.
void set_default_for_documents(const ShortcutSet& set);

// Starts the set's target with `arguments` when the user's session starts (an entry named
// `name`, shown with the set's icon).
void add_session_autostart(const ShortcutSet& set, const std::string& name,
                           const std::vector<std::string>& arguments);
void remove_session_autostart(const std::string& name);

}  // namespace corvane
