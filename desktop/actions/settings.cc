/*
 * Settings are kept in one group of a GLib key file, and nothing is cached between calls. A getter
 * loads the file and picks out one key; a setter loads it, changes one key and writes the whole
 * file back. The mutex is held from load to the end of each call.
 */
#include "settings.h"

#include "action_error.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace mirelo::desktop {

namespace {

constexpr const char* kGroup = "Mirelo";

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The stored file; a missing or unreadable file reads as empty.
KeyFile load(const std::string& path) {
  KeyFile file(g_key_file_new());
  // Keeping comments here lets them survive the rewrite in save().
  g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return file;
}

void save(GKeyFile* file, const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Missing parents are created for the owner only; a folder that already exists counts as
  // success.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) throw ActionError(g_strerror(errno));
  GError* error = nullptr;
  // Written to a temporary file and renamed over the old one.
  if (!g_key_file_save_to_file(file, path.c_str(), &error)) {
    const std::string message = error ? error->message : "无法保存设置";
    g_clear_error(&error);
    throw ActionError(message);
  }
}

}  // namespace

KeyFileSettings::KeyFileSettings(std::string path) : path_(std::move(path)) {}

std::string KeyFileSettings::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A variable that is set but empty counts as unset: with HOME=/home/a the result is
  // /home/a/.config/Mirelo/desktop.ini.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".config";
  }
  return (base / "Mirelo" / "desktop.ini").string();
}

std::string KeyFileSettings::text(const std::string& key) {
  std::lock_guard lock(mu_);
  const KeyFile file = load(path_);
  // GLib returns an allocated string, or null for a missing key, so it is copied before being
  // freed.
  gchar* value = g_key_file_get_string(file.get(), kGroup, key.c_str(), nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

void KeyFileSettings::setText(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  const KeyFile file = load(path_);
  g_key_file_set_string(file.get(), kGroup, key.c_str(), value.c_str());
  save(file.get(), path_);
}

std::optional<bool> KeyFileSettings::boolean(const std::string& key) {
  std::lock_guard lock(mu_);
  const KeyFile file = load(path_);
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file.get(), kGroup, key.c_str(), &error);
  // A missing key and a value that is no boolean both give nullopt, which keeps "not stored" apart
  // from a stored false.
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

void KeyFileSettings::setBoolean(const std::string& key, bool value) {
  std::lock_guard lock(mu_);
  const KeyFile file = load(path_);
  g_key_file_set_boolean(file.get(), kGroup, key.c_str(), value);
  save(file.get(), path_);
}

}  // namespace mirelo::desktop
