// The shell's user defaults (mirelo.nightMode, mirelo.defaultPrinter): a key file in the user's
// configuration folder, $XDG_CONFIG_HOME/Mirelo/desktop.ini.
#pragma once

#include <optional>
#include <string>

namespace mirelo::desktop {

class Settings {
 public:
  Settings();
  bool boolean(const std::string& key, bool fallback) const;
  std::optional<std::string> text(const std::string& key) const;
  // Each write replaces the whole file atomically; false when it could not be written (the
  // previous file stays as it was).
  bool setBoolean(const std::string& key, bool value);
  bool setText(const std::string& key, const std::string& value);

 private:
  std::optional<std::string> read(const std::string& key) const;
  bool write(const std::string& key, const std::string& value);
  std::string path_;
};

}  // namespace mirelo::desktop
