// The photo history through the real service program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>

#include "history.h"
#include "json.h"
#include "state.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;
using testkit::Program;

// Both names are 32 hex digits, the length the save route takes. The rules test cuts one digit off
// for a 31-digit name and adds one for 33. The two differ by more than letter case, so their files
// stay apart in one folder.
const std::string kCapture = "0123456789abcdef0123456789abcdef";
const std::string kUpperCapture = "ABCDEF0123456789ABCDEF0123456789";

// The 64 by 48 size is relied on further down: the preview and screen checks for a video's poster
// expect exactly these dimensions back, since a picture this small is not enlarged.
std::string smallJpeg() { return testkit::encodeJpeg(testkit::photoLikeImage(64, 48), 80); }

using testkit::readText;
using testkit::writeText;

// Sets access and modification time to a whole second with zero nanoseconds, so two files given
// the same number compare as equal. A failed ASSERT returns from this helper alone; the calling
// test goes on, marked as failed.
void setModified(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Reads whole seconds and drops the nanoseconds, which matches what setModified writes. If stat
// fails, the zero-initialised struct makes the result 0 beside the recorded failure.
std::time_t modified(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

// The message goes through appendJsonString, so quotes and backslashes would come out escaped.
// Callers compare the entire body, closing line feed included.
std::string errorOf(std::string_view message) {
  std::string text = "{\"error\":";
  appendJsonString(text, message);
  return text + "}\n";
}

// The name is put in unescaped, which is enough for the hex digits and short extensions used here.
std::string idReply(std::string_view name) { return "{\"id\":\"" + std::string(name) + "\"}\n"; }

// The rows share one service and one data folder and run from top to bottom, so later rows depend
// on what earlier ones stored. Moving "first save" down, for example, would turn the expected 409
// answers into something else.
TEST(HistorySave, RulesInOrder) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string jpeg = smallJpeg();
  // The eight signature bytes of a PNG followed by 64 zero bytes: enough to be recognised as
  // something other than a JPEG, with no picture in it.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  // Rows that break two rules fix which one is reported. A PNG sent with a capture already stored
  // gets 400 for its format, not 409, and a PNG with capture "zz" gets the format message, not the
  // capture one. Repeating a capture succeeds when the event matches too, and having no event
  // counts as a value of its own: it differs from "e1" but equals an earlier save without one. The
  // row with two bytes shows that FF D8 alone is not taken for a JPEG.
  const Case cases[] = {
      {"first save", "/api/history/save?capture=" + kCapture + "&event=e1", jpeg, 200, idReply(kCapture + ".jpg")},
      {"same capture, same event", "/api/history/save?capture=" + kCapture + "&event=e1", jpeg, 200,
       idReply(kCapture + ".jpg")},
      {"same capture, other event", "/api/history/save?capture=" + kCapture + "&event=e2", jpeg, 409,
       errorOf("拍摄编号已存在")},
      {"same capture, no event", "/api/history/save?capture=" + kCapture, jpeg, 409, errorOf("拍摄编号已存在")},
      {"capital letters kept", "/api/history/save?capture=" + kUpperCapture, jpeg, 200, idReply(kUpperCapture + ".jpg")},
      {"again without event", "/api/history/save?capture=" + kUpperCapture, jpeg, 200, idReply(kUpperCapture + ".jpg")},
      {"PNG body", "/api/history/save?capture=" + kCapture, png, 400, errorOf("照片格式无效")},
      {"body checked before capture", "/api/history/save?capture=zz", png, 400, errorOf("照片格式无效")},
      {"two JPEG bytes only", "/api/history/save", "\xFF\xD8", 400, errorOf("照片格式无效")},
      {"capture not hex", "/api/history/save?capture=" + std::string(32, 'g'), jpeg, 400, errorOf("拍摄编号无效")},
      {"capture 31 digits", "/api/history/save?capture=" + kCapture.substr(1), jpeg, 400, errorOf("拍摄编号无效")},
      {"capture 33 digits", "/api/history/save?capture=" + kCapture + "0", jpeg, 400, errorOf("拍摄编号无效")},
      {"event not an identifier", "/api/history/save?event=a.b", jpeg, 400, errorOf("活动编号无效")},
      {"event with slash", "/api/history/save?event=..%2Fx", jpeg, 400, errorOf("活动编号无效")},
  };
  // Each row is checked by status and by exact body, because several rules share status 400 and
  // differ in their message alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = service.post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    if (std::string_view(c.name) == "first save") {
      // A repeat that wrote again would move the time forward.
      setModified(service.path("history/" + kCapture + ".jpg"), 1000000000);
    }
  }
  // The repeat, the conflicts and the PNG were all sent for this capture after its time was set
  // back. The bytes, the time and the event must still be those of the first save.
  const std::string photo = service.path("history/" + kCapture + ".jpg");
  EXPECT_EQ(readText(photo), jpeg);
  EXPECT_EQ(modified(photo), 1000000000);
  EXPECT_EQ(readText(photo + ".event"), "e1");
  EXPECT_TRUE(fs::exists(service.path("history/" + kUpperCapture + ".jpg")));
  // A photo saved without an event gets no sidecar at all, not an empty one.
  EXPECT_FALSE(fs::exists(service.path("history/" + kUpperCapture + ".jpg.event")));

  // Without a capture the service names the photo itself.
  const HttpReply fresh = service.post("/api/history/save?event=e1", jpeg);
  // A fatal check, since the code below takes the file name out of this reply.
  ASSERT_EQ(fresh.status, 200);
  std::smatch match;
  // The pattern must cover the whole body: 32 lower-case hex digits, the extension and the line
  // feed. The captured name then leads to the stored file. The match keeps iterators into
  // fresh.body, which therefore has to outlive it.
  ASSERT_TRUE(std::regex_match(fresh.body, match, std::regex(R"re(\{"id":"([0-9a-f]{32}\.jpg)"\}\n)re"))) << fresh.body;
  EXPECT_EQ(readText(service.path("history/" + match[1].str())), jpeg);
}

TEST(HistorySave, BodyLimitIs32MiB) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // Exactly 33,554,432 bytes, the largest body accepted. The single byte pushed on later takes it
  // over the limit.
  std::string body(32 * 1024 * 1024, 'x');
  // Three leading bytes are all the save route needs to accept the body as a photo; the rest stays
  // filler and would not decode.
  body[0] = '\xFF', body[1] = '\xD8', body[2] = '\xFF';
  EXPECT_EQ(service.post("/api/history/save?capture=" + kCapture, body).body, idReply(kCapture + ".jpg"));
  body.push_back('x');
  // Refused from its length, yet answered with the route's own message.
  EXPECT_EQ(service.post("/api/history/save", body).body, errorOf("照片格式无效"));
  // The refused request leaves the photo of the accepted one at its full size.
  EXPECT_EQ(fs::file_size(service.path("history/" + kCapture + ".jpg")), 32u * 1024 * 1024);
}

TEST(HistorySave, LargePhotoAndTheRequestBehindItOnOneConnection) {
  // A photo far larger than one read, sent in one go with the next request right behind it:
  // each request gets its own answer, and each photo its exact bytes and its event.
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // Starts as a real JPEG and is padded with random bytes to three million. The fixed seed gives
  // the same bytes on every run, so a failure can be repeated.
  std::string large = smallJpeg();
  std::mt19937 random(3);
  while (large.size() < 3'000'000) large.push_back(static_cast<char>(random()));
  const std::string small = smallJpeg();
  testkit::Connection connection(service.port());
  // Heads and bodies are joined into one buffer. The length stated in the first head is what marks
  // where the first photo ends and the second request begins, so a miscount by one byte would
  // damage both.
  ASSERT_TRUE(connection.send(
      service.head("POST", "/api/history/save?capture=" + kCapture + "&event=e1", large.size(), {}, false) + large +
      service.head("POST", "/api/history/save?capture=" + kUpperCapture + "&event=e2", small.size(), {}, false) + small));
  // Replies are read in the order the requests were sent; swapping these two reads would swap the
  // expected names.
  EXPECT_EQ(connection.read().body, idReply(kCapture + ".jpg"));
  EXPECT_EQ(connection.read().body, idReply(kUpperCapture + ".jpg"));
  const std::string first = service.path("history/" + kCapture + ".jpg");
  const std::string second = service.path("history/" + kUpperCapture + ".jpg");
  // Compared inside EXPECT_TRUE, so a mismatch prints no bytes; EXPECT_EQ would print both strings
  // of about three million bytes.
  EXPECT_TRUE(readText(first) == large);
  EXPECT_EQ(readText(first + ".event"), "e1");
  EXPECT_EQ(readText(second), small);
  EXPECT_EQ(readText(second + ".event"), "e2");
}

TEST(HistorySave, FailedWritesAreReported) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string jpeg = smallJpeg();
  // A folder where the sidecar belongs makes its replacement fail.
  fs::create_directories(service.path("history/" + kCapture + ".jpg.event"));
  // The photo's own name is free here, so the failure comes from the event alone. The save must
  // then fail as a whole: a photo kept without its event would be listed under none.
  EXPECT_EQ(service.post("/api/history/save?capture=" + kCapture + "&event=e1", jpeg).body,
            errorOf("保存照片所属活动失败"));
  EXPECT_FALSE(fs::exists(service.path("history/" + kCapture + ".jpg")));
  fs::create_directories(service.path("history/" + kUpperCapture + ".jpg.event"));
  EXPECT_EQ(service.post("/api/history/save?capture=" + kUpperCapture + "&event=e1", jpeg).body,
            errorOf("保存照片所属活动失败"));
  // The two entries expected are the blocking folders made above. A third would be a photo or a
  // temporary file that a failed save did not clear away.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(service.path("history"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u) << "temporary files left behind";

  // A folder that takes no new files (root ignores permissions, not the immutable flag).
  const std::string history = service.path("history");
  testkit::Immutable frozen(history);
  // The skip ends the test here and reports it as skipped, but the sidecar checks above have
  // already run and their failures still count.
  if (!frozen.applied()) GTEST_SKIP() << "chattr unavailable";
  // Sent without an event, so no sidecar is involved and the message is the one for the photo
  // itself. The folder is frozen for this single request and released before the checks.
  const HttpReply refused = service.post("/api/history/save", jpeg);
  frozen.release();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, errorOf("保存照片失败"));
}

TEST(HistoryImages, OnlyPhotoNamesInsideTheFolderAreServed) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // The same bytes are used for the stored photo and for the two files placed out of reach, so
  // those would be perfectly servable if their paths were accepted.
  const std::string jpeg = smallJpeg();
  ASSERT_EQ(service.post("/api/history/save?capture=" + kCapture, jpeg).status, 200);
  // Photos one level up and in a sub-folder that a path escape would reach.
  writeText(service.path("outside.jpg"), jpeg);
  fs::create_directories(service.path("history/sub"));
  writeText(service.path("history/sub/inner.jpg"), jpeg);

  const HttpReply image = service.get("/api/history/image/" + kCapture + ".jpg");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(image.body, jpeg);

  struct Case {
    std::string target;
    std::string reply;
  };
  // The targets try the parent folder with an encoded slash, with encoded dots and in plain form,
  // and a sub-folder both encoded and plain. Since outside.jpg and inner.jpg do exist, their 404
  // comes from the name and not from a missing file. The extension is matched by case, so .JPG
  // does not find the .jpg. Names refused on the image and preview routes get the photo message,
  // while unknown routes get the route message.
  const Case cases[] = {
      {"/api/history/image/..%2Foutside.jpg", errorOf("照片不存在")},
      {"/api/history/image/%2E%2E%2Foutside.jpg", errorOf("照片不存在")},
      {"/api/history/image/../outside.jpg", errorOf("照片不存在")},
      {"/api/history/image/sub%2Finner.jpg", errorOf("照片不存在")},
      {"/api/history/image/sub/inner.jpg", errorOf("照片不存在")},
      {"/api/history/image/" + kCapture + ".JPG", errorOf("照片不存在")},
      {"/api/history/image/missing.jpg", errorOf("照片不存在")},
      {"/api/history/image/", errorOf("照片不存在")},
      {"/api/history/preview/..%2Foutside.jpg", errorOf("照片不存在")},
      {"/api/history/preview/sub%2Finner.jpg", errorOf("照片不存在")},
      {"/api/history/preview/missing.jpg", errorOf("照片不存在")},
      {"/api/history/thumbs/" + kCapture + ".jpg", errorOf("接口不存在")},
      {"/api/historyx", errorOf("接口不存在")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = service.get(c.target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The method is part of the route: posting to the listing or deleting through the image path is
  // answered like an unknown address.
  EXPECT_EQ(service.post("/api/history", "").body, errorOf("接口不存在"));
  EXPECT_EQ(service.request("DELETE", "/api/history/image/" + kCapture + ".jpg").body, errorOf("接口不存在"));
}

TEST(HistoryImages, PreviewsAreCachedUntilThePhotoIsNewer) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // At 1200 by 800 the photo shrinks by 0.4 to the 480 by 320 expected below, so the longer side
  // ends at 480 and the proportions hold.
  const std::string photo = testkit::encodeJpeg(testkit::photoLikeImage(1200, 800), 90);
  ASSERT_EQ(service.post("/api/history/save?capture=" + kCapture, photo).status, 200);
  const std::string target = "/api/history/preview/" + kCapture + ".jpg";
  const std::string cached = service.path("history-previews/" + kCapture + ".jpg");
  const std::string stored = service.path("history/" + kCapture + ".jpg");

  const HttpReply first = service.get(target);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(testkit::jpegDimensions(first.body), std::make_pair(480, 320));
  // The first request also writes the cache file, with the same bytes it answered.
  EXPECT_EQ(readText(cached), first.body);

  // A cache file as new as the photo is served as it is.
  const std::string marker = smallJpeg();
  // The marker is 64 by 48 and cannot be mistaken for a real preview, so getting it back proves
  // the cache file was used. It is written before the times are set because writing would move its
  // time to the present.
  writeText(cached, marker);
  setModified(stored, 1700000000);
  // Equal times are the boundary case and count as fresh. One second less, as set further down,
  // makes the cache stale.
  setModified(cached, 1700000000);
  EXPECT_EQ(service.get(target).body, marker);

  // An older one is made again.
  setModified(cached, 1699999999);
  const HttpReply again = service.get(target);
  EXPECT_EQ(testkit::jpegDimensions(again.body), std::make_pair(480, 320));
  // The remade preview replaces the marker in the cache as well as going out in the reply.
  EXPECT_EQ(readText(cached), again.body);

  // A photo that makes no thumbnail is served itself.
  const std::string broken = std::string("\xFF\xD8\xFF", 3) + "not really a JPEG";
  // The three opening bytes get this past the format check on saving, while the text behind them
  // cannot be decoded as a picture.
  ASSERT_EQ(service.post("/api/history/save?capture=" + kUpperCapture, broken).status, 200);
  const HttpReply fallback = service.get("/api/history/preview/" + kUpperCapture + ".jpg");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, broken);
}

// Gives the name an older photo is expected to have in the history: the first 12 bytes of the
// SHA-256 of its bare file name, as 24 lower-case hex digits, plus ".jpg". Folder and content play
// no part, and SHOT.JPG too ends in the lower-case extension.
std::string referenceName(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  char hex[25];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last lands on hex[24], which is why the buffer holds 25 characters.
  for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 24) + ".jpg";
}

TEST(HistoryListing, NewestFirstWithEvents) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // An empty history is an empty array, not an error.
  EXPECT_EQ(service.get("/api/history").body, "[]\n");
  const std::string jpeg = smallJpeg();
  ASSERT_EQ(service.post("/api/history/save?capture=" + kCapture + "&event=e1", jpeg).status, 200);
  ASSERT_EQ(service.post("/api/history/save?capture=" + kUpperCapture, jpeg).status, 200);
  // The photo saved first is given the later time, so the expected order can come from the file
  // times but not from the order of saving.
  setModified(service.path("history/" + kCapture + ".jpg"), 1700000000);
  setModified(service.path("history/" + kUpperCapture + ".jpg"), 1600000000);
  // Neither a folder nor other names are listed.
  fs::create_directories(service.path("history/folder.jpg"));
  writeText(service.path("history/notes.txt"), "x");
  // The second entry has no eventId key at all, because that photo was saved without an event.
  const std::string expected = "[{\"id\":\"" + kCapture + ".jpg\",\"time\":\"" +
                               localTime(std::chrono::system_clock::from_time_t(1700000000)) +
                               "\",\"eventId\":\"e1\"},{\"id\":\"" + kUpperCapture + ".jpg\",\"time\":\"" +
                               localTime(std::chrono::system_clock::from_time_t(1600000000)) + "\"}]\n";
  EXPECT_EQ(service.get("/api/history").body, expected);

  // A sidecar changed in place, even to a text of the same length, is read again.
  writeText(service.path("history/" + kCapture + ".jpg.event"), "e2");
  // Searches for the new event alone; the rest of the listing was compared in full above.
  EXPECT_NE(service.get("/api/history").body.find("\"eventId\":\"e2\""), std::string::npos);
}

TEST(HistoryListing, OlderPhotosAreCopiedOnceWithTheirTimes) {
  const testkit::TempDir scratch("mirelo-history-");
  const std::string data = scratch.path();
  fs::create_directories(data + "/outbox");
  // A folder with a photo's name in a source folder. It does not appear in the expected listing.
  fs::create_directories(data + "/photos/dir.jpg");
  // The extra byte behind each JPEG makes the three contents differ, so a copy stored under the
  // wrong name would be noticed.
  const std::string a = smallJpeg(), b = a + "b", c = a + "c";
  writeText(data + "/outbox/e1_a.jpg", a);
  writeText(data + "/outbox/e1_b.jpg", b);
  writeText(data + "/outbox/notes.txt", "x");
  writeText(data + "/photos/SHOT.JPG", c);
  // The times are set before the service starts, as the copies must be listed with those of their
  // sources.
  setModified(data + "/outbox/e1_a.jpg", 1500000000);
  setModified(data + "/outbox/e1_b.jpg", 1600000000);
  setModified(data + "/photos/SHOT.JPG", 1400000000);
  {
    Program service(Program::service(MIRELO_SERVICE_BIN, data));
    // These entries carry no eventId, even for names that begin with "e1_": nothing is read out of
    // the old file name.
    auto entry = [](std::string_view name, std::time_t when) {
      return "{\"id\":\"" + referenceName(name) + "\",\"time\":\"" +
             localTime(std::chrono::system_clock::from_time_t(when)) + "\"}";
    };
    // Appended in turn: "[" + std::string at -O3 trips GCC 12's false -Wrestrict warning about
    // operator+(const char*, string&&) (fixed in GCC 13), and warnings are errors.
    const std::string expected = std::string("[")
                                     .append(entry("e1_b.jpg", 1600000000))
                                     .append(",")
                                     .append(entry("e1_a.jpg", 1500000000))
                                     .append(",")
                                     .append(entry("SHOT.JPG", 1400000000))
                                     .append("]\n");
    // Photos from both source folders come out as one list sorted by time, 1600000000, 1500000000,
    // then 1400000000.
    EXPECT_EQ(service.get("/api/history").body, expected);
    EXPECT_EQ(readText(data + "/history/" + referenceName("e1_b.jpg")), b);
    EXPECT_EQ(readText(data + "/outbox/e1_a.jpg"), a) << "sources stay";

    // Once the history holds photos, nothing more is copied.
    writeText(data + "/outbox/e1_c.jpg", c);
    // The file added to the outbox just now has a name of its own, so a second round of copying
    // would show up as a fourth entry.
    EXPECT_EQ(service.get("/api/history").body, expected);
  }
}

// A listing as the route answers it, with the times it sorts by.
std::string listingText(const std::vector<item>& items) {
  std::string text;
  // The raw tick count is added at the full resolution of the stamp, so two listings are equal
  // only if their times are too.
  for (const auto& entry : items)
    text += itemJSON(entry) + " @" + std::to_string(entry.stamp.time_since_epoch().count()) + "\n";
  return text;
}

TEST(HistoryListing, KeptListingFollowsEveryChangeOfTheFolder) {
  const testkit::TempDir scratch("mirelo-listing-");
  const std::string folder = scratch.path() + "/history";
  const std::string jpeg = smallJpeg();
  // Runs inside the test process without a service, so one object keeps its listing while the test
  // changes the folder beneath it.
  PhotoHistory history({.folder = folder});
  // Saves through the history itself, as opposed to the steps that touch the files directly. The
  // source hands its bytes to append and returns true to say they are complete.
  const auto save = [&history, &jpeg](const std::string& capture, std::string_view event) {
    const auto saved = history.save(capture, event, [&jpeg](const auto& append) {
      append(jpeg);
      return true;
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
  };
  // Captures made of one repeated digit must stay within the hex digits, which is why the steps
  // below use a to f and then go on with 1 to 4.
  const std::string a = std::string(32, 'a'), b = std::string(32, 'b'), c = std::string(32, 'c');
  save(a, "e1");
  save(b, "e2");
  save(c, "");
  setModified(folder + "/" + a + ".jpg", 1600000000);
  setModified(folder + "/" + b + ".jpg", 1500000000);
  // This call makes the history build its listing before the first change; the steps then test how
  // that listing is kept up to date.
  ASSERT_NE(listingText(history.listing()), "");

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on each other and cannot be reordered freely. Replacing the folder leaves just
  // photo c, with event e5; the photo "e" saved after that is the one removed two steps later, and
  // the sidecar rewritten to e8 is the one that held e5.
  const Case cases[] = {
      {"photo saved", [&] { save(std::string(32, 'd'), "e3"); }},
      {"photo removed behind its back", [&] { fs::remove(folder + "/" + b + ".jpg"); }},
      // Leaves the folder's own time as it was.
      {"sidecar rewritten in place", [&] { writeText(folder + "/" + a + ".jpg.event", "e9"); }},
      {"sidecar added behind its back", [&] { writeText(folder + "/" + c + ".jpg.event", "e4"); }},
      {"photo's time changed", [&] { setModified(folder + "/" + c + ".jpg", 1400000000); }},
      {"folder replaced",
       [&] {
         // The old folder lives on under another name while its path now leads to a new one.
         // Following the folder itself and not the path would keep showing the old photos.
         fs::rename(folder, scratch.path() + "/old");
         fs::create_directories(folder);
         writeText(folder + "/" + c + ".jpg", jpeg);
         writeText(folder + "/" + c + ".jpg.event", "e5");
       }},
      {"photo saved into the new folder", [&] { save(std::string(32, 'e'), ""); }},
      // The kept listing takes in what the history saved; anything else the watch saw beside
      // it has the folder read again.
      {"two photos saved", [&] {
         save(std::string(32, 'f'), "e6");
         save(std::string(32, '1'), "");
       }},
      {"photo saved, another removed behind its back", [&] {
         save(std::string(32, '2'), "e7");
         fs::remove(folder + "/" + std::string(32, 'e') + ".jpg");
       }},
      {"photo saved, a sidecar rewritten behind its back", [&] {
         save(std::string(32, '3'), "");
         writeText(folder + "/" + c + ".jpg.event", "e8");
       }},
      {"photo saved with an older time set behind its back", [&] {
         // The history saved this photo a moment ago at the present time. The listing must show
         // the time set afterwards, which also moves the photo to the end.
         save(std::string(32, '4'), "e1");
         setModified(folder + "/" + std::string(32, '4') + ".jpg", 1300000000);
       }},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.name);
    // Taken right before the change, so the kept listing is up to date and the difference found
    // afterwards belongs to this step.
    const std::string before = listingText(history.listing());
    step.change();
    const std::string after = listingText(history.listing());
    EXPECT_NE(after, before) << "the change is not one the listing shows";
    // A newly made PhotoHistory has nothing kept and must read the folder, so its listing is the
    // reference. The check before this one makes sure the step had a visible effect; without it a
    // stale listing could pass.
    EXPECT_EQ(after, listingText(PhotoHistory({.folder = folder}).listing()));
  }
}

// A PhotoSource that hands over `bytes` whole.
PhotoSource bytesOf(const std::string& bytes) {
  // Holds a reference, not a copy, so the string must live as long as the source is used. A
  // temporary passed in the same statement as the save call lasts until that statement ends.
  return [&bytes](const auto& append) {
    append(bytes);
    return true;
  };
}

// The names in `folder`, in name order.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no particular order, so they are sorted before being
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

// The first bytes of an MP4 file: an "ftyp" box, then a free box and a little of the media data.
const std::string kVideo = std::string("\0\0\0\x18" "ftypisom\0\0\x02\0" "isommp41" "\0\0\0\x08" "free", 32) + "mdat-bytes";

TEST(HistoryMedia, PosterKeptBesideAVideo) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string folder = service.path("history");
  // A second history over the folders the service uses. Saves and removals made here go past the
  // service process, which has to notice them from the files.
  PhotoHistory history({.folder = folder, .previewFolder = service.path("history-previews")});
  const std::string poster = smallJpeg();
  const auto saved = history.saveWithPoster(kCapture, "e1", MediaKind::Video, bytesOf(kVideo), bytesOf(poster), "MVI_1.MP4");
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Saving answers with the video's name, while the listing further down uses the poster's name as
  // the id and gives the video as "media".
  EXPECT_EQ(*saved, kCapture + ".mp4");
  const std::string photo = folder + "/" + kCapture + ".jpg";
  EXPECT_EQ(readText(folder + "/" + kCapture + ".mp4"), kVideo);
  EXPECT_EQ(readText(photo), poster);
  // The sidecars hang on the poster's name, not the video's. The camera's file name is stored with
  // a line feed, the event without one.
  EXPECT_EQ(readText(photo + ".event"), "e1");
  EXPECT_EQ(readText(photo + ".camera"), "MVI_1.MP4\n");

  // One item, the poster standing for it wherever a photo is expected.
  setModified(photo, 1700000000);
  // The poster's time is the item's time: it alone was set, and the listing shows it.
  EXPECT_EQ(service.get("/api/history").body,
            "[{\"id\":\"" + kCapture + ".jpg\",\"time\":\"" +
                localTime(std::chrono::system_clock::from_time_t(1700000000)) + "\",\"eventId\":\"e1\",\"media\":\"" +
                kCapture + ".mp4\"}]\n");
  // Video and poster count as one item for the event, not two.
  EXPECT_EQ(history.counts(), (std::map<std::string, int>{{"e1", 1}}));
  const HttpReply image = service.get("/api/history/image/" + kCapture + ".jpg");
  EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(image.body, poster);
  const HttpReply preview = service.get("/api/history/preview/" + kCapture + ".jpg");
  EXPECT_EQ(preview.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(testkit::jpegDimensions(preview.body), std::make_pair(64, 48));
  // Asking by the video's name gives the poster's preview, byte for byte.
  EXPECT_EQ(service.get("/api/history/preview/" + kCapture + ".mp4").body, preview.body);
  const HttpReply video = service.get("/api/history/image/" + kCapture + ".mp4");
  EXPECT_EQ(video.header("Content-Type"), "video/mp4");
  EXPECT_EQ(video.body, kVideo);
  EXPECT_EQ(video.header("Accept-Ranges"), "bytes");
  // Phones play a video inline only from a server that answers ranges, and seek through it so.
  const std::string size = std::to_string(kVideo.size());
  // The sample video is 42 bytes long: 32 of boxes and 10 of text. So "bytes=-5" begins at 42 - 5
  // = 37 and gives 37-41/42, and "bytes=40-9999" is cut to 40-41/42, two bytes. A start at 42 is
  // one past the last byte and gets 416 with the size alone. Ranges that are malformed, multiple
  // or in another unit are ignored, and the whole file goes out with 200.
  const struct RangeCase {
    const char* what;
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } ranges[] = {
      {"the first bytes", "bytes=0-1", 206, "bytes 0-1/" + size, kVideo.substr(0, 2)},
      {"the middle", "bytes=4-11", 206, "bytes 4-11/" + size, kVideo.substr(4, 8)},
      {"from a byte on", "bytes=32-", 206, "bytes 32-" + std::to_string(kVideo.size() - 1) + "/" + size, kVideo.substr(32)},
      {"the last bytes", "bytes=-5", 206, "bytes " + std::to_string(kVideo.size() - 5) + "-" + std::to_string(kVideo.size() - 1) + "/" + size, kVideo.substr(kVideo.size() - 5)},
      {"an end past the end is cut to it", "bytes=40-9999", 206, "bytes 40-" + std::to_string(kVideo.size() - 1) + "/" + size, kVideo.substr(40)},
      {"past the end", "bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"an empty suffix", "bytes=-0", 416, "bytes */" + size, ""},
      {"several ranges: the whole", "bytes=0-1,4-5", 200, "", kVideo},
      {"another unit: the whole", "items=0-1", 200, "", kVideo},
      {"bad syntax: the whole", "bytes=5-2", 200, "", kVideo},
  };
  for (const auto& c : ranges) {
    const HttpReply part = service.request("GET", "/api/history/image/" + kCapture + ".mp4", {}, {{"Range", c.range}});
    EXPECT_EQ(part.status, c.status) << c.what;
    EXPECT_EQ(part.header("Content-Range"), c.contentRange) << c.what;
    EXPECT_EQ(part.body, c.body) << c.what;
  }
  // The capture exists, but not with this extension.
  EXPECT_EQ(service.get("/api/history/image/" + kCapture + ".gif").status, 404);

  // A retry stores once; the same capture for another event or as a photo is refused.
  const auto retried = history.saveWithPoster(kCapture, "e1", MediaKind::Video, bytesOf(kVideo + "x"), bytesOf(poster));
  // Compares the name on success and the message on failure, so a refusal shows its reason. The
  // retry carries one byte more than the first video; the next two checks show that neither the
  // stored bytes nor the poster's time moved.
  EXPECT_EQ(retried.ok() ? *retried : retried.error(), kCapture + ".mp4");
  EXPECT_EQ(readText(folder + "/" + kCapture + ".mp4"), kVideo);
  EXPECT_EQ(modified(photo), 1700000000);
  EXPECT_EQ(history.saveWithPoster(kCapture, "e2", MediaKind::Video, bytesOf(kVideo), bytesOf(poster)).error(),
            "拍摄编号已存在");
  // Event and bytes both match the stored poster, yet a plain photo may not take over the capture
  // of a video.
  EXPECT_EQ(service.post("/api/history/save?capture=" + kCapture + "&event=e1", poster).body, errorOf("拍摄编号已存在"));

  // Removing the item removes the video, the poster, the sidecars and the preview.
  EXPECT_EQ(history.remove(kCapture + ".mp4").code, StatusCode::Ok);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  // The service made this preview; the history in the test can remove it because it was given the
  // same preview folder.
  EXPECT_FALSE(fs::exists(service.path("history-previews/" + kCapture + ".jpg")));
  EXPECT_EQ(service.get("/api/history").body, "[]\n");
  EXPECT_EQ(service.get("/api/history/image/" + kCapture + ".mp4").status, 404);
  // Either name stands for the item, so after removal by the video's name the poster's name finds
  // nothing.
  EXPECT_EQ(history.remove(kCapture + ".jpg").code, StatusCode::NotFound);
}

// What the wall's slideshow reads: items hidden from it, and photos at a screen's size.
TEST(HistoryWall, HiddenItemsAndScreenCopies) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string folder = service.path("history");
  // Collects what the callback reports, one line for each call, so repeated or missing calls can
  // be seen.
  std::vector<std::string> told;
  PhotoHistory history({.folder = folder,
                        .previewFolder = service.path("history-previews"),
                        .onHidden = [&told](const std::string& photo, std::string_view event, bool hidden) {
                          told.push_back(photo + " " + std::string(event) + (hidden ? " hidden" : " shown"));
                        }});
  ASSERT_TRUE(history.saveWithPoster(kCapture, "e1", MediaKind::Video, bytesOf(kVideo), bytesOf(smallJpeg())).ok());
  const std::string photo = testkit::encodeJpeg(testkit::photoLikeImage(2000, 1500), 85);
  const auto saved = history.save(kUpperCapture, "", bytesOf(photo));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string poster = kCapture + ".jpg";
  // An id that is not listed is recorded as a failure; returning false alone would look like an
  // item that is shown.
  const auto hiddenOf = [&](const std::string& id) {
    for (const auto& entry : history.listing())
      if (entry.ID == id) return entry.Hidden;
    ADD_FAILURE() << id << " not listed";
    return false;
  };

  // Named by its video or its poster; the same change twice is one.
  EXPECT_EQ(history.setHidden(kCapture + ".mp4", true).code, StatusCode::Ok);
  // The item is already hidden through its video name, so this call succeeds without changing
  // anything or calling back.
  EXPECT_EQ(history.setHidden(poster, true).code, StatusCode::Ok);
  EXPECT_TRUE(hiddenOf(poster));
  EXPECT_NE(service.get("/api/history").body.find("\"media\":\"" + kCapture + ".mp4\",\"hidden\":true}"), std::string::npos);
  EXPECT_EQ(history.setHidden(kCapture + ".gif", true).code, StatusCode::NotFound);
  // A name leading out of the folder is answered like a missing photo.
  EXPECT_EQ(history.setHidden("../state.json", true).code, StatusCode::NotFound);
  // The first row reaches the service process, which writes the change to the shared folder.
  // Leaving out the flag is an error and does not count as 0 or 1.
  const struct {
    const char* what;
    std::string target;
    int status;
    std::string body;
  } routes[] = {
      {"shown again", "/api/history/hidden/" + poster + "?hidden=0", 200, "{\"hidden\":false}\n"},
      {"no such photo", "/api/history/hidden/" + std::string(32, 'f') + ".jpg?hidden=1", 404, errorOf("照片不存在")},
      {"no flag", "/api/history/hidden/" + poster, 400, errorOf("参数无效")},
  };
  for (const auto& c : routes) {
    const HttpReply reply = service.post(c.target);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
  // The history in the test sees the change the service made, so the hidden state is read from the
  // folder and not just remembered.
  EXPECT_FALSE(hiddenOf(poster));
  // Two calls asked for hiding and one line came of it, under the poster's name although the first
  // call named the video.
  EXPECT_EQ(told, (std::vector<std::string>{poster + " e1 hidden"}));  // the service process told its own

  // At least the side asked for, far less than the photo; a video's is its poster's.
  const HttpReply screen = service.get("/api/history/screen/" + *saved + "?side=640");
  EXPECT_EQ(screen.header("Content-Type"), "image/jpeg");
  const auto [width, height] = testkit::jpegDimensions(screen.body);
  // The copy may come out larger than the 640 asked for, so there is a lower bound for its longer
  // side and an upper one against the photo's width of 2000.
  EXPECT_GE(std::max(width, height), 640);
  EXPECT_LT(width, 2000);
  // Without a side the route uses a size of its own, and the small poster comes back at 64 by 48,
  // not enlarged.
  EXPECT_EQ(testkit::jpegDimensions(service.get("/api/history/screen/" + kCapture + ".mp4").body), std::make_pair(64, 48));
  // Numbers out of range, a negative one and plain text all get the same message. With 640
  // accepted above, the lower limit lies over 100 and the upper one under 4000.
  for (const std::string side : {"100", "4000", "abc", "-1", "999999"})
    EXPECT_EQ(service.get("/api/history/screen/" + *saved + "?side=" + side).body, errorOf("尺寸无效")) << side;
  EXPECT_EQ(service.get("/api/history/screen/" + std::string(32, 'f') + ".jpg").status, 404);

  // A hidden item removed leaves no sidecar behind.
  ASSERT_EQ(history.setHidden(poster, true).code, StatusCode::Ok);
  EXPECT_EQ(history.remove(poster).code, StatusCode::Ok);
  // What remains is the other photo, which was saved without an event and so has no sidecar to
  // list.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{*saved});
}

TEST(HistoryMedia, KeptListingTakesInASavedVideoWithItsPoster) {
  const testkit::TempDir scratch("mirelo-listing-");
  const std::string folder = scratch.path() + "/history";
  PhotoHistory history({.folder = folder});
  const std::string poster = smallJpeg();
  ASSERT_TRUE(history.save(std::string(32, 'a'), "e1", bytesOf(poster)).ok());
  // Besides checking the size, this call builds the kept listing that the saved video must then be
  // added to.
  ASSERT_EQ(history.listing().size(), 1u);
  ASSERT_TRUE(history.saveWithPoster(kCapture, "e2", MediaKind::Video, bytesOf(kVideo), bytesOf(poster)).ok());
  const auto listed = history.listing();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.front().Media, kCapture + ".mp4");
  // The entry added to the kept listing has to equal, in text and time, the one a new history
  // reads from the folder.
  EXPECT_EQ(listingText(listed), listingText(PhotoHistory({.folder = folder}).listing()));
}

TEST(HistoryMedia, NothingHalfWritten) {
  const testkit::TempDir scratch("mirelo-media-");
  const std::string folder = scratch.path() + "/history";
  PhotoHistory history({.folder = folder});
  const std::string poster = smallJpeg();
  // Each row has one wrong part: first the video with a valid poster, then the poster with a valid
  // video. The second matters more, as the video has passed its check by the time the poster is
  // refused.
  const struct Case {
    const char* name;
    std::string video;
    std::string poster;
    std::string error;
  } refused[] = {
      {"a JPEG for a video", poster, poster, "视频格式无效"},
      {"a video for a poster", kVideo, kVideo, "封面格式无效"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history.saveWithPoster(kCapture, "e1", MediaKind::Video, bytesOf(c.video), bytesOf(c.poster)).error(),
              c.error);
    // No file of either part may remain. Listing a missing folder would throw, so this also shows
    // that the folder itself exists.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  }

  // A folder where the poster belongs makes its rename fail after the video's.
  fs::create_directories(folder + "/" + kCapture + ".jpg/inside");
  const auto failed = history.saveWithPoster(kCapture, "e1", MediaKind::Video, bytesOf(kVideo), bytesOf(poster), "MVI_1.MP4");
  EXPECT_EQ(failed.code(), StatusCode::IOError);
  EXPECT_EQ(failed.error(), "保存封面失败");
  // The one name left is the blocking folder. The video, already renamed into place, has been
  // taken back along with the sidecars.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{kCapture + ".jpg"});
  // The blocking folder bears a photo's name but is not taken for a photo.
  EXPECT_TRUE(history.photos().empty());
}

TEST(HistoryCounts, OnlySidecarsOfPhotosHoldingAnIdentifier) {
  const testkit::TempDir scratch("mirelo-counts-");
  const std::string data = scratch.path();
  const std::string history = data + "/history/";
  fs::create_directories(history + "folder.jpg");
  // Event e1 counts once, for a: the line feed in b's sidecar is not trimmed, so its text is no
  // identifier. Event e2 counts twice, for d and e; c has no photo, "f g" is not a photo name and
  // folder.jpg is a folder. The dot in h and the empty text in i rule those out. The event of j is
  // stored nowhere, yet it counts, as the sidecar's text is all that is looked at.
  const std::pair<const char*, const char*> files[] = {
      {"a.jpg", ""},        {"a.jpg.event", "e1"},
      {"b.jpg", ""},        {"b.jpg.event", "e1\n"},  // line feed after the identifier
      {"c.jpg.event", "e2"},                           // photo missing
      {"d.jpg", ""},        {"d.jpg.event", "e2"},
      {"e.jpg", ""},        {"e.jpg.event", "e2"},
      {"f g.jpg", ""},      {"f g.jpg.event", "e2"},   // not a photo name
      {"folder.jpg.event", "e2"},                      // a folder is no photo
      {"h.jpg", ""},        {"h.jpg.event", "no.pe"},
      {"i.jpg", ""},        {"i.jpg.event", ""},
      {"j.jpg", ""},        {"j.jpg.event", "unstored-event"},
  };
  for (const auto& [name, content] : files) writeText(history + name, content);
  const PhotoHistory photos({.folder = history});
  // The whole map is compared, so a key too many, such as an empty one from i, would fail as well
  // as a wrong number.
  const std::map<std::string, int> expected = {{"e1", 1}, {"e2", 2}, {"unstored-event", 1}};
  EXPECT_EQ(photos.counts(), expected);
}

}  // namespace
}  // namespace mirelo
