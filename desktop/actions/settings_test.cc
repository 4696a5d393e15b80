/*
 * These tests run the key file store against a real scratch folder, then check how the default
 * path follows the environment. Several instances share one path, so what one reads can only have
 * come from another through the file.
 */
#include "settings.h"

#include "action_error.h"
#include "testing/device_host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mirelo::desktop {
namespace {

TEST(KeyFileSettings, KeysSurviveEachOthersWritesAndNewInstances) {
  const testkit::TempDir scratch("mirelo-settings-");
  const std::string folder = scratch.path();
  const std::string path = folder + "/Mirelo/desktop.ini";
  KeyFileSettings printer(path), appearance(path);
  EXPECT_EQ(printer.text("mirelo.defaultPrinter"), "");
  EXPECT_EQ(appearance.boolean("mirelo.nightMode"), std::nullopt);
  printer.setText("mirelo.defaultPrinter", "Canon SELPHY");
  appearance.setBoolean("mirelo.nightMode", true);
  // A write by one part of the shell keeps what another stored.
  KeyFileSettings later(path);
  EXPECT_EQ(later.text("mirelo.defaultPrinter"), "Canon SELPHY");
  EXPECT_EQ(later.boolean("mirelo.nightMode"), true);
  // The mask drops the file type bits' neighbours such as setuid, leaving exactly rwx for the
  // owner and nothing for others.
  EXPECT_EQ(std::filesystem::status(folder + "/Mirelo").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A folder that cannot be made fails plainly and stores nothing.
  KeyFileSettings blocked(path + "/inside.ini");
  // Here desktop.ini, a regular file, stands where a folder is needed, so save() throws before it
  // writes anything.
  EXPECT_THROW(blocked.setText("mirelo.defaultPrinter", "x"), ActionError);
  EXPECT_EQ(later.text("mirelo.defaultPrinter"), "Canon SELPHY");
}

TEST(KeyFileSettings, DefaultPathFollowsTheConfigurationFolder) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(KeyFileSettings::defaultPath(), "/srv/config/Mirelo/desktop.ini");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace mirelo::desktop
