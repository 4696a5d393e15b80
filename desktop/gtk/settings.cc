/*
 * Keeps string settings in one group of a key file. Nothing is cached: each read loads the file
 * afresh, and each write loads it, changes one key and replaces it, so the other keys survive.
 */
#include "settings.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace mirelo::desktop {

namespace {
constexpr const char* kGroup = "Mirelo";

// Frees the GKeyFile on every return path. It must not be copied, or the file would be released
// twice.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  ~KeyFile() { g_key_file_unref(file); }
};
}  // namespace

Settings::Settings() {
  g_autofree char* path = g_build_filename(g_get_user_config_dir(), "Mirelo", "desktop.ini", nullptr);
  path_ = path;
}

std::optional<std::string> Settings::read(const std::string& key) const {
  KeyFile keys;
  // A file that is absent or cannot be parsed reads like a missing key.
  if (!g_key_file_load_from_file(keys.file, path_.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  g_autofree char* value = g_key_file_get_string(keys.file, kGroup, key.c_str(), nullptr);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool Settings::write(const std::string& key, const std::string& value) {
  KeyFile keys;
  // The result is ignored because the first write finds no file and starts from an empty set.
  g_key_file_load_from_file(keys.file, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_string(keys.file, kGroup, key.c_str(), value.c_str());
  g_autofree char* folder = g_path_get_dirname(path_.c_str());
  if (g_mkdir_with_parents(folder, 0700) != 0) return false;
  // g_file_set_contents writes a temporary file and renames it over the old one.
  gsize length = 0;
  g_autofree char* data = g_key_file_to_data(keys.file, &length, nullptr);
  return g_file_set_contents_full(path_.c_str(), data, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

bool Settings::boolean(const std::string& key, bool fallback) const {
  auto value = read(key);
  // Only the exact words count: "1", "True" or a missing key gives the fallback.
  if (value == "true") return true;
  if (value == "false") return false;
  return fallback;
}

std::optional<std::string> Settings::text(const std::string& key) const { return read(key); }

bool Settings::setBoolean(const std::string& key, bool value) { return write(key, value ? "true" : "false"); }

bool Settings::setText(const std::string& key, const std::string& value) { return write(key, value); }

}  // namespace mirelo::desktop
