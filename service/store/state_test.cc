/*
 * Pins down the text forms and file handling that the service's stored state depends on. The JSON
 * tests compare exact output strings and run the same inputs through decodeJSON,
 * decodeJSONDocument and loadState, which differ in how they treat trailing text and in whether
 * image data is shared with the source. The remaining tests cover identifiers, time formatting
 * under a temporarily changed TZ, and atomic file replacement in a scratch directory. Since TZ
 * belongs to the whole process, the time test has to restore it before other tests run.
 */
#include "state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "json.h"
#include "files.h"
#include "ids.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

TEST(JsonRules, NumbersInShortestRoundTripForm) {
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in full while
  // 1e21 is not, and 0.000001 stays plain while 1e-7 does not. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {-0.0, "0"},        {2, "2"},         {-0.05, "-0.05"}, {1.5, "1.5"},
      {1e-7, "1e-7"},  {1e21, "1e+21"},    {1e20, "100000000000000000000"}, {0.000001, "0.000001"},
      {-2.5e-8, "-2.5e-8"}, {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(formatNumber(value), text) << value;
}

TEST(JsonRules, StringsEscapeMarkupAndKeepUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"活动相纸", "\"活动相纸\""},
      {std::string("tab\tline\nnul\x01"), R"("tab\tline\nnul\u0001")"},
      {"back\\slash", R"("back\\slash")"},
  };
  for (const auto& [text, json] : cases) {
    // Starts empty for each case because appendJsonString adds to what the string already holds.
    std::string out;
    appendJsonString(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(JsonRules, StateFileKeepsFieldOrderNullListsAndNoLineFeed) {
  State state;
  // Papers must hold a vector here, even an empty one, because the next statement pushes through
  // the optional. The second event leaves it unset and so is written as null.
  Event withPapers{.ID = "e1", .Name = "婚礼 <1>", .Date = "2025-03-09", .Papers = std::vector<Paper>{}, .Version = "v"};
  withPapers.Papers->push_back(Paper{.ID = "p", .Name = "n", .Data = "data:image/png;base64,AA==", .Version = "1"});
  Event noPapers{.ID = "e2"};
  state.Events = std::vector<Event>{withPapers, noPapers};
  state.config = {.Server = "https://b.example", .Token = "t&"};
  EXPECT_EQ(serializeStateText(state),
            R"({"events":[{"id":"e1","name":"婚礼 \u003c1\u003e","date":"2025-03-09","papers":[{"id":"p","name":"n","data":"data:image/png;base64,AA==","version":"1"}],"version":"v"},)"
            R"({"id":"e2","name":"","date":"","papers":null,"version":""}],"config":{"server":"https://b.example","token":"t\u0026"},"synced":""})");
  EXPECT_EQ(serializeStateText(State{}), R"({"events":null,"config":{"server":"","token":""},"synced":""})");
}

TEST(JsonRules, PaperImagesNeedingEscapesAreEscaped) {
  // An image text is checked once and the answer shared by copies; a changed text is checked anew.
  Paper paper{.ID = "a", .Data = "plain"};
  // The vector holds its own copy of paper, so the later edit inside the state must show in the
  // state's text while paper.json() still gives the old value.
  State state{.Events = std::vector<Event>{{.ID = "e", .Papers = std::vector<Paper>{paper}}}};
  EXPECT_NE(serializeStateText(state).find(R"("data":"plain")"), std::string::npos);
  (*state.Events)[0].Papers->at(0).Data = "a<b\"";
  EXPECT_NE(serializeStateText(state).find(R"("data":"a\u003cb\"")"), std::string::npos);
  EXPECT_EQ(paper.json(), R"({"id":"a","name":"","data":"plain","version":""})");
}

TEST(JsonRules, ItemLeavesOutEmptyEvent) {
  EXPECT_EQ(itemJSON({.ID = "a.jpg", .Time = "2025-03-09T06:30:05Z"}), R"({"id":"a.jpg","time":"2025-03-09T06:30:05Z"})");
  EXPECT_EQ(itemJSON({.ID = "a.jpg", .Time = "t", .EventID = "e"}), R"({"id":"a.jpg","time":"t","eventId":"e"})");
}

struct Probe {
  static constexpr bool jsonRecord = true;
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  // Optional, so that a list that is null and a list that is empty can be told apart after
  // reading.
  std::optional<std::vector<std::string>> tags;
  template <class V>
  void fields(V& v) {
    // Each key is passed with a reference to its member, which lets a reader fill the record
    // through the same function. Keys are given in lower case, yet "NAME" in the input still
    // matches.
    v("name", name);
    v("count", count);
    v("ratio", ratio);
    v("flag", flag);
    v("tags", tags);
  }
};

TEST(JsonRules, ReadingRecords) {
  struct Case {
    const char* body;
    bool ok;
    const char* name;
    std::int64_t count;
  };
  // Success needs one complete object whose known fields have the right type. An integer field
  // refuses even 1.0, and 99999999999999999999 fails because it is above the int64 limit of
  // 9223372036854775807.
  const Case cases[] = {
      {R"({"name":"a","count":3})", true, "a", 3},
      {R"({"NAME":"b","Count":4,"unknown":[1,2]})", true, "b", 4},       // case-insensitive, unknown ignored
      {R"({"name":"c"} trailing garbage)", true, "c", 0},                // first value only
      {R"({"name":"d"}{"name":"e"})", true, "d", 0},
      {R"({"count":1.5})", false, "", 0},                                 // fraction for an integer
      {R"({"count":1.0})", false, "", 0},
      {R"({"count":"3"})", false, "", 0},                                 // wrong type
      {R"({"name":3})", false, "", 0},
      {R"({"count":99999999999999999999})", false, "", 0},               // out of range
      {R"({"name":null,"count":null})", true, "", 0},                     // null leaves zero values
      {R"([1,2])", false, "", 0},
      {R"({"name":"x")", false, "", 0},                                   // incomplete
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    // A new probe per case, so a field missing from the body shows its default and not the value
    // of the previous row.
    Probe probe;
    EXPECT_EQ(decodeJSON(c.body, probe).ok(), c.ok) << c.body;
    // Values are compared only after a successful read; nothing is promised here about what a
    // failed one leaves behind.
    if (c.ok) {
      EXPECT_EQ(probe.name, c.name) << c.body;
      EXPECT_EQ(probe.count, c.count) << c.body;
    }
  }
  Probe probe;
  ASSERT_TRUE(decodeJSON(R"({"ratio":2,"flag":true,"tags":[]})", probe));
  EXPECT_EQ(probe.ratio, 2);
  EXPECT_TRUE(probe.flag);
  ASSERT_TRUE(probe.tags.has_value());  // [] stays distinct from null
  // The probe still holds the empty list from the read before, so this shows that null clears a
  // list that was set.
  ASSERT_TRUE(decodeJSON(R"({"tags":null})", probe));
  EXPECT_FALSE(probe.tags.has_value());
}

TEST(JsonRules, StateRoundTripsThroughItsFile) {
  State state;
  ASSERT_TRUE(decodeJSONDocument(R"({"events":[{"id":"e","papers":[{"id":"p","data":"x"}]}],"synced":"s"})", state));
  EXPECT_EQ(serializeStateText(state),
            R"({"events":[{"id":"e","name":"","date":"","papers":[{"id":"p","name":"","data":"x","version":""}],"version":""}],"config":{"server":"","token":""},"synced":"s"})");
  EXPECT_FALSE(decodeJSONDocument(R"({"events":{}})", state));
  // Unlike decodeJSON, which stops after the first value, the document reader refuses text that
  // follows it. White space around the value is accepted, as the StateFile cases show.
  EXPECT_FALSE(decodeJSONDocument(R"({} x)", state));
}

TEST(StateFile, LoadingMatchesTheRecordReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Both readers have to give the same verdict on every row, so a change to one of them usually
  // needs the same change in the other. Null is accepted for the document, for lists and for their
  // elements.
  const Case cases[] = {
      {R"({"events":[{"id":"e","papers":[{"id":"p","data":"x"}]}],"synced":"s"})", true},
      {R"({"EVENTS":[{"ID":"e","Papers":null,"extra":{"a":[1,{"b":2}]}}],"Config":{"Server":"s"},"n":1.5})", true},
      {R"({"events":[null,{"papers":[null]}]})", true},
      {R"({"events":null,"config":null,"synced":null})", true},
      {R"({"events":[{"name":"a\u003cb \"q\" \ud83d\ude00"}]})", true},
      {R"({"events":[{"papers":[{"data":"a\/b\u0026"}]}]})", true},
      {"{}\n", true},
      {" {} ", true},
      {"null", true},
      {"{} {}", false},
      {R"({"events":{}})", false},
      {R"({"events":["x"]})", false},
      {R"({"events":[{"id":5}]})", false},
      {R"({"synced":true})", false},
      {R"({"config":[]})", false},
      {R"({"events":[{"papers":[[]]}]})", false},
      {"[]", false},
      {"5", false},
      {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    State viaRecords;
    const bool recordsOk = decodeJSONDocument(c.text, viaRecords).ok();
    const auto viaLoader = loadState(std::make_shared<const std::string>(c.text));
    EXPECT_EQ(viaLoader.ok(), c.ok) << c.text;
    EXPECT_EQ(recordsOk, c.ok) << c.text;
    if (c.ok && viaLoader.ok()) {
      // Comparing the serialized texts covers every written field at once, including the
      // difference between null and empty lists.
      EXPECT_EQ(serializeStateText(*viaLoader), serializeStateText(viaRecords)) << c.text;
    }
  }
}

TEST(StateFile, PaperImagesPointIntoTheFileText) {
  auto text = std::make_shared<const std::string>(R"({"events":[{"papers":[{"data":"data:image/png;base64,AAAA"}]}]})");
  const auto loaded = loadState(text);
  ASSERT_TRUE(loaded.ok());
  const State& state = *loaded;
  const auto& data = (*state.Events)[0].Papers->at(0).Data;
  EXPECT_EQ(std::string_view(data), "data:image/png;base64,AAAA");
  // The address must lie in the half-open range from data() to data() + size(), which proves that
  // the image is a view into the loaded text and not a copy.
  EXPECT_GE(static_cast<const char*>(data.identity()), text->data());
  EXPECT_LT(static_cast<const char*>(data.identity()), text->data() + text->size());
}

TEST(Identifiers, Pattern) {
  // The length limit is tested on both sides: 80 characters pass and 81 fail. Dots and slashes are
  // refused, so an accepted identifier cannot form a path such as "..".
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {"AbC-x_9", true}, {std::string(80, 'z'), true},
      {"", false}, {std::string(81, 'z'), false}, {"a.b", false}, {"a/b", false}, {"a b", false},
      {"é", false}, {"活动", false}, {"..", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(validID(id), ok) << id;
}

TEST(Identifiers, RandomIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = randID();
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no identifier came up twice.
  EXPECT_EQ(seen.size(), 100u);
}

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Times, NowIsUtcAndLocalTimeCarriesOffset) {
  // The guards in this test nest. They are destroyed in reverse order, each putting back the zone
  // it found, so the first one restores the original setting last.
  ZoneGuard zone("Asia/Shanghai");
  EXPECT_TRUE(std::regex_match(now(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)"))) << now();
  const auto when = std::chrono::system_clock::from_time_t(1741501805);  // 2025-03-09T06:30:05Z
  // One instant is shown in four zones: 06:30 UTC plus 8 hours is 14:30, minus 4 hours is 02:30,
  // and plus 5:30 is 12:00. A zero offset is written as Z.
  EXPECT_EQ(localTime(when), "2025-03-09T14:30:05+08:00");
  ZoneGuard utc("UTC");
  EXPECT_EQ(localTime(when), "2025-03-09T06:30:05Z");
  ZoneGuard west("America/Caracas");
  EXPECT_EQ(localTime(when), "2025-03-09T02:30:05-04:00");
  ZoneGuard half("Asia/Kolkata");
  EXPECT_EQ(localTime(when), "2025-03-09T12:00:05+05:30");
}

class AtomicTest : public ::testing::Test {
 protected:
  // Looks only at the top level of the directory, where the targets of these tests lie.
  bool pendingLeft() const {
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(".pending-")) return true;
    return false;
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // Must stay declared before dir_, which is initialized from it.
  testkit::TempDir scratch_{"mirelo-atomic-"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(AtomicTest, ReplacesWithPermission0600) {
  const auto target = dir_ / "state.json";
  // The unnamed stream is closed at the end of the statement, so the old content is on file before
  // atomic runs.
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644));
  // The pieces are written one after another, and an empty piece adds nothing: "ne", "" and "w"
  // give "new". The 0644 set above must not carry over to the replaced file.
  ASSERT_TRUE(atomic(target.string(), std::vector<std::string_view>{"ne", "", "w"}).ok());
  EXPECT_EQ(read(target), "new");
  struct stat info{};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(pendingLeft());
}

TEST_F(AtomicTest, FailingStepsLeaveNoPendingFileAndTheOldContent) {
  const auto target = dir_ / "state.json";
  std::ofstream(target) << "old";
  // The rename fails when the target is a non-empty directory; the write fails in an
  // immutable directory.
  const auto blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  auto status = atomic(blocked.string(), "x");
  EXPECT_FALSE(status.ok());
  // The error text has to name the step that failed.
  EXPECT_NE(status.error.find("rename"), std::string::npos) << status.error;
  EXPECT_FALSE(pendingLeft());

  // A local, so it goes out of scope before the fixture's scratch_ removes the directory.
  testkit::Immutable frozen(dir_.string());
  // Without the immutable flag the write would succeed, so the second half is skipped; the rename
  // checks above have already run.
  if (!frozen.applied()) GTEST_SKIP() << "chattr unavailable";
  status = atomic(target.string(), "new");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(pendingLeft());
  EXPECT_EQ(read(target), "old");
}

}  // namespace
}  // namespace mirelo
