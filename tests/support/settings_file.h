// The built plug-in's settings file, written by a test and removed however
// the test ends. Tests that use it take the trace and port locks, so that no
// other test of the plug-in meets their settings.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "sealconf.h"

namespace support {

class SettingsFile {
 public:
  SettingsFile() { remove(); }
  ~SettingsFile() { remove(); }
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;
  void write(const std::string& text) {
    remove();
    std::filesystem::create_directories(std::filesystem::path(sealconf::kPath).parent_path());
    std::ofstream(sealconf::kPath, std::ios::binary) << text;
  }
  static void remove() {
    std::error_code ec;
    std::filesystem::remove(sealconf::kPath, ec);
  }
};

}  // namespace support
