// Booth health reports end to end: a real backend keeps or refuses them, and a real booth linked
// to it sends its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fleet.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
namespace json = boost::json;

// Each service gets its own data folder, so a backend and a booth in one test share no files.
std::unique_ptr<Program> startService(const char* binary, const fs::path& dir) {
  fs::create_directories(dir);
  auto options = Program::service(binary);
  options.dataDir = dir.string();
  return std::make_unique<Program>(std::move(options));
}

// The key is a parameter so that a case can send a wrong one.
HttpReply report(Program& backend, const std::string& body, const std::string& key) {
  return backend.requestAsGiven("POST", "/api/report", body,
                                {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}});
}

json::array booths(Program& backend) {
  const auto reply = backend.get("/api/fleet");
  // Throwing keeps a failed request from passing as an empty fleet.
  if (reply.status != 200) throw std::runtime_error("fleet: " + reply.body);
  return json::parse(reply.body).at("booths").as_array();
}

// All cases run against one backend and in order: the first stores booth-1, and after each later
// one the fleet must still hold that booth alone.
TEST(BoothReports, KeptOrRefused) {
  TempDir root;
  auto backend = startService(MIRELO_BACKEND_BIN, root / "backend");
  const json::object full{{"boothId", "booth-1"},
                          {"name", "大厅"},
                          {"version", "1.0.0"},
                          {"event", "ev-1"},
                          {"camera", json::object{{"state", "running"}, {"reason", ""}}},
                          {"printer", json::object{{"state", "ready"}, {"reason", ""}, {"paperLeft", 120}}},
                          {"backlog", json::object{{"count", 2}, {"bytes", 9000000}}},
                          {"photosToday", 31},
                          {"printedToday", 12},
                          {"freeDisk", 5000000000},
                          {"lastError", ""}};
  // Works on a copy of `full`, so a case differs from the valid report in one field only.
  auto with = [&](std::string_view key, json::value value) {
    json::object body = full;
    body[key] = std::move(value);
    return json::serialize(body);
  };
  json::object noId = full;
  noId.erase("boothId");
  struct Case {
    const char* what;
    std::string body;
    bool rightKey;
    int status;
    const char* stored;  // the booth id kept afterwards, or null
  };
  // The oversized case fills lastError with 16,384 characters, so the other fields push the body
  // past the limit. The wrong-key case names booth-2 in an otherwise valid body: had it been kept,
  // the list would hold two booths.
  const Case cases[] = {
      {"valid", json::serialize(full), true, 204, "booth-1"},
      {"unknown fields kept out", with("secret", "x") + "", true, 204, "booth-1"},
      {"missing id", json::serialize(noId), true, 400, nullptr},
      {"id not an identifier", with("boothId", "../x"), true, 400, nullptr},
      {"wrong type", with("photosToday", "many"), true, 400, nullptr},
      {"not JSON", "{\"boothId\":", true, 400, nullptr},
      {"a list", "[]", true, 400, nullptr},
      {"over 16 KiB", with("lastError", json::string(16 * 1024, 'e')), true, 413, nullptr},
      {"wrong key", with("boothId", "booth-2"), false, 401, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = report(*backend, c.body, c.rightKey ? backend->token() : std::string(32, '0'));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    const auto list = booths(*backend);
    // Stops the test on a wrong size, since the next line indexes the first element.
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list[0].at("report").at("boothId"), "booth-1") << c.what;
  }
  const auto kept = booths(*backend)[0].as_object();
  // The last accepted body was the one with the extra "secret" field, so equality with `full`
  // shows that the field was dropped and that the refused bodies changed nothing.
  EXPECT_EQ(kept.at("report").as_object(), full) << "kept as sent, and nothing else";
  // Just arrived, 120 sheets left, no error state and an empty lastError: none of the reasons for
  // a worse status applies.
  EXPECT_EQ(kept.at("status"), "ok");

  // The reports outlive a restart of the backend.
  backend->restart();
  // Only the fleet file can supply this row, as nothing has reported since the restart.
  EXPECT_EQ(booths(*backend).size(), 1u);
}

// The fleet of an earlier release is the bare list of booths; the file written now says its layout.
TEST(BoothReports, FleetFilesWithAndWithoutAVersion) {
  TempDir dir;
  const fs::path file = dir / "fleet.json";
  writeText(file, R"([{"report":{"boothId":"booth-1","name":"大厅"},"arrived":1000}])");
  Fleet fleet(file.string());
  const auto listed = json::parse(*fleet.json()).at("booths").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("report").at("name"), "大厅");
  EXPECT_EQ(listed[0].at("arrived"), 1000);

  ASSERT_TRUE(fleet.record({.boothId = "booth-2", .name = "入口"}).ok());
  const auto stored = json::parse(readText(file)).as_object();
  EXPECT_EQ(stored.at("version"), kFleetVersion);
  EXPECT_EQ(stored.at("booths").as_array().size(), 2u);
  EXPECT_EQ(json::parse(*Fleet(file.string()).json()).at("booths").as_array().size(), 2u);
}

TEST(BoothReports, LinkedBoothReportsItself) {
  TempDir root;
  auto backend = startService(MIRELO_BACKEND_BIN, root / "backend");
  auto booth = startService(MIRELO_SERVICE_BIN, root / "booth");
  // Written while the booth is already running, which works because the name is read for each
  // report. The line end must be gone from the reported name.
  writeText(root / "booth" / "booth-name", "入口\n");
  const auto linked = booth->post("/api/sync", json::serialize(json::object{{"server", backend->origin()},
                                                                             {"token", backend->token()}}));
  ASSERT_EQ(linked.status, 200) << linked.body;
  // The reporter polls every second while it has no backend, so the first report should come well
  // within the 20 s.
  ASSERT_TRUE(eventually([&] { return booths(*backend).size() == 1; }, 20s));
  const auto first = booths(*backend)[0].at("report").as_object();
  const std::string id = readText(root / "booth" / "booth-id");
  EXPECT_EQ(first.at("boothId").as_string(), id);
  EXPECT_EQ(first.at("name"), "入口");
  // No live view was started and nothing watches a printer here.
  EXPECT_EQ(first.at("camera").at("state"), "stopped");
  EXPECT_EQ(first.at("printer").at("state"), "unknown");

  // The id is the installation's: a restarted booth reports under the same one.
  const auto arrived = booths(*backend)[0].at("arrived").as_int64();
  booth->restart();
  // A changed arrival time means another report came in. The backend address is stored, so the
  // restarted booth needs no second sync request.
  ASSERT_TRUE(eventually([&] { return booths(*backend)[0].at("arrived").as_int64() != arrived; }, 20s));
  const auto list = booths(*backend);
  // A newly made id would have added a second row.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("report").at("boothId").as_string(), id);
}

}  // namespace
}  // namespace mirelo
