// Code written against the library's earlier name still builds: client:: is plugin_installer::
// for one major version.
#include <string>

#include "plugin_installer/client.h"

// Not called: that it compiles and links is the point.
bool MakeFolderTheOldWay(client::Installer& installer, const std::wstring& folder) {
  client::Result made = installer.MakeDirectory(folder);
  return made.ok();
}
