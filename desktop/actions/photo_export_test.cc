#include "photo_export.h"

#include "action_error.h"
#include "media.h"
#include "testing/device_host.h"
#include "testing/opencv_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testkit::call;
using testkit::MemorySettings;
using testkit::TestHost;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Matches the ".tmp" ending that exportNewPhoto gives its temporaries. Hidden entries are listed
// too; subfolders are not searched.
std::vector<std::string> temporaryFilesIn(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
  return found;
}

TEST(PhotoExport, PhotoNames) {
  // The part before ".jpg" may have 80 characters but not 81, the extension is case-sensitive, and
  // a trailing newline is not ignored.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"20260101-120000-ab.jpg", true},  {std::string(80, 'a') + ".jpg", true}, {std::string(81, 'a') + ".jpg", false},
      {"a.JPG", false},                  {".jpg", false},                        {"a b.jpg", false},
      {"../a.jpg", false},               {"a.jpg\n", false},                     {"a_-Z9.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validPhotoName(c.name), c.valid) << c.name;
}

TEST(PhotoExport, RequestChecks) {
  TestHost host;
  MemorySettings settings;
  // Each request here ends at the name check or at the cancelled chooser, before a photo is read,
  // so nothing has to answer at this address.
  DeviceActions actions(host, settings, {.serviceBase = "http://127.0.0.1:9/"});
  json::array full, tooMany, oneBad;
  // Appending, not "p" + std::to_string(i): GCC 12 at -O3 takes that for an overlapping copy.
  for (int i = 0; i < 20000; ++i) full.emplace_back(std::string("p").append(std::to_string(i)).append(".jpg"));
  // 20001 names, each well formed, so only the count can cause the refusal.
  tooMany = full;
  tooMany.emplace_back("last.jpg");
  oneBad = {"a.jpg", "b.png", "c.jpg"};
  for (const auto& photoIds : {json::value(nullptr), json::value(json::array()), json::value(tooMany),
                               json::value(oneBad), json::value(json::array{1}), json::value("a.jpg")}) {
    json::object message{{"action", "exportPhotos"}};
    // A null entry stands for a message without the photoIds field, not for one that carries null.
    if (!photoIds.is_null()) message["photoIds"] = photoIds;
    const Reply reply = call(actions, host, message);
    EXPECT_EQ(reply.error, "请选择需要导出的照片，单次最多20000张") << json::serialize(photoIds).substr(0, 40);
  }
  // None of the six refused requests may open the chooser: the names are checked before the
  // operator is asked for a folder.
  EXPECT_EQ(host.chooserShown, 0);
  // 20000 names pass; the operator then cancels the chooser.
  EXPECT_EQ(call(actions, host, {{"action", "exportPhotos"}, {"photoIds", full}}).result,
            (json::object{{"cancelled", true}}));
  EXPECT_EQ(host.chooserShown, 1);
}

TEST(PhotoExport, NeverReplacesAFile) {
  const testkit::TempDir scratch("mirelo-export-");
  const std::string folder = scratch.path();
  const fs::path existing = fs::path(folder) / "Mirelo-a.jpg";
  std::ofstream(existing) << "older";
  try {
    exportNewPhoto("\xff\xd8 new", existing.string());
    ADD_FAILURE() << "replaced";
  } catch (const ActionError& error) {
    // The real rename answers EEXIST, which is not one of the codes that lead to the O_EXCL route,
    // so strerror's text comes through. The comparison expects untranslated system messages.
    EXPECT_EQ(std::string(error.what()), "File exists");
  }
  EXPECT_EQ(readFile(existing), "older");
  // A folder that is not there fails with the system's message and leaves nothing behind.
  EXPECT_THROW(exportNewPhoto("x", folder + "/missing/Mirelo-b.jpg"), ActionError);
  // The first export did create its temporary and had to remove it after the refused rename; the
  // second failed on creating it.
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
}

// File systems without RENAME_NOREPLACE (FUSE NTFS, network mounts) refuse the flag itself; the
// export then creates the file exclusively instead, still never replacing one.
TEST(PhotoExport, FileSystemsWithoutExclusiveRename) {
  const testkit::TempDir scratch("mirelo-export-");
  const std::string& folder = scratch.path();
  struct Case {
    const char* name;
    int refusal;          // what the stand-in rename answers
    bool destinationExists;
    std::string expected;  // file content afterwards; empty: the export must fail
  };
  const Case cases[] = {
      {"EINVAL, new file", EINVAL, false, "\xff\xd8 new"},
      {"ENOSYS, new file", ENOSYS, false, "\xff\xd8 new"},
      {"EINVAL, file already there", EINVAL, true, ""},
      {"EIO is a failure of its own", EIO, false, ""},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so each needs its own name: EINVAL is 22 on Linux, giving
    // Mirelo-22.jpg and Mirelo-22-old.jpg.
    const fs::path destination = fs::path(folder) / (std::string("Mirelo-") + std::to_string(c.refusal) +
                                                     (c.destinationExists ? "-old" : "") + ".jpg");
    if (c.destinationExists) std::ofstream(destination) << "older";
    int calls = 0;
    // Counts the call and refuses without touching either path.
    const ExclusiveRename refuse = [&](const std::string&, const std::string&) { return ++calls, c.refusal; };
    bool failed = false;
    try {
      exportNewPhoto("\xff\xd8 new", destination.string(), refuse);
    } catch (const ActionError&) {
      failed = true;
    }
    // The rename is tried once; the O_EXCL route does not come back to it.
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(failed, c.expected.empty()) << c.name;
    if (c.destinationExists) EXPECT_EQ(readFile(destination), "older") << c.name;
    else if (!c.expected.empty()) EXPECT_EQ(readFile(destination), c.expected) << c.name;
    else EXPECT_FALSE(fs::exists(destination)) << c.name;
  }
  // On the O_EXCL route the temporary is never renamed away, so even a successful export has to
  // delete it.
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
}

TEST(PhotoExport, FromTheRealService) {
  const testkit::TempDir dataFolder("mirelo-export-data-");
  const std::string data = dataFolder.path();
  fs::create_directories(data + "/history");
  // Different sizes give different bytes, so a mix-up of the two photos would show.
  const std::string first = testkit::jpegOfSize(64, 48), second = testkit::jpegOfSize(80, 60);
  std::ofstream(data + "/history/a-1.jpg", std::ios::binary) << first;
  std::ofstream(data + "/history/b-2.jpg", std::ios::binary) << second;
  mirelo::testkit::Program service(mirelo::testkit::Program::service(MIRELO_SERVICE_BIN, data));

  const testkit::TempDir exportFolder("mirelo-export-");
  const std::string folder = exportFolder.path();
  std::ofstream(fs::path(folder) / "Mirelo-a-1.jpg") << "kept";
  TestHost host;
  host.exportFolder = folder;
  MemorySettings settings;
  // mediaData appends "api/history/image/" directly to the base, hence the added slash.
  DeviceActions actions(host, settings, {.serviceBase = service.origin() + "/"});

  const Reply reply = call(actions, host,
                           {{"action", "exportPhotos"}, {"photoIds", {"b-2.jpg", "missing.jpg", "a-1.jpg", "b-2.jpg"}}});
  ASSERT_TRUE(reply.ok) << reply.error;
  // The names are merged and sorted to a-1, b-2, missing: one skipped, one exported, one failed.
  // If the repeated b-2.jpg were not merged, its second turn would find the file just written and
  // skipped would be 2.
  EXPECT_EQ(reply.result, (json::object{{"exported", 1},
                                        {"failures", {"missing.jpg：历史照片不存在或读取失败"}},
                                        {"skipped", 1}}));
  EXPECT_EQ(readFile(fs::path(folder) / "Mirelo-a-1.jpg"), "kept");
  EXPECT_EQ(readFile(fs::path(folder) / "Mirelo-b-2.jpg"), second);
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());

  // A second run finds both files there.
  EXPECT_EQ(call(actions, host, {{"action", "exportPhotos"}, {"photoIds", {"a-1.jpg", "b-2.jpg"}}}).result,
            (json::object{{"exported", 0}, {"failures", json::array()}, {"skipped", 2}}));

  EXPECT_EQ(photoData(service.origin() + "/", "a-1.jpg", false), first);
  // A service that is gone.
  const std::string base = service.origin() + "/";
  service.stop();
  try {
    (void)photoData(base, "a-1.jpg", false);
    ADD_FAILURE();
  } catch (const ActionError& error) {
    // A refused connection ends long before the 25 s limit, so the general message appears and not
    // the timeout one.
    EXPECT_EQ(std::string(error.what()), "历史照片不存在或读取失败");
  }
}

}  // namespace
}  // namespace mirelo::desktop
