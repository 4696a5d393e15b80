// The shell's user settings (mirelo.nightMode, mirelo.defaultPrinter): a key file in the user's
// configuration folder, $XDG_CONFIG_HOME/Mirelo/desktop.ini.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace mirelo::desktop {

// Abstract so that tests can keep settings in memory. Safe to call from any thread.
class Settings {
 public:
  virtual ~Settings() = default;
  // The stored text, or empty when there is none.
  virtual std::string text(const std::string& key) = 0;
  // Stores a text; throws ActionError with the system's message when it cannot be written.
  virtual void setText(const std::string& key, const std::string& value) = 0;
  virtual std::optional<bool> boolean(const std::string& key) = 0;
  virtual void setBoolean(const std::string& key, bool value) = 0;
};

class KeyFileSettings : public Settings {
 public:
  // `path`: the key file; default: defaultPath().
  explicit KeyFileSettings(std::string path = defaultPath());
  // $XDG_CONFIG_HOME (else ~/.config) /Mirelo/desktop.ini.
  static std::string defaultPath();

  std::string text(const std::string& key) override;
  void setText(const std::string& key, const std::string& value) override;
  std::optional<bool> boolean(const std::string& key) override;
  void setBoolean(const std::string& key, bool value) override;

 private:
  const std::string path_;
  // Each change reads the file again and replaces it whole, so that a write never drops a key
  // stored by another part of the shell.
  std::mutex mu_;
};

}  // namespace mirelo::desktop
