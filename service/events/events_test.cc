// Events and papers through the real service program: the /api/state shapes, /api/papers, and
// adding and importing papers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base64.h"
#include "json.h"
#include "testing/testkit.h"
#include "state.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;
using testkit::Program;

using testkit::readText;
using testkit::writeText;

// Builds the exact error reply, trailing newline included, because the tests compare whole bodies.
// appendJsonString adds the quotes and escapes, so the message is passed in plain.
std::string errorOf(std::string_view message) {
  std::string text = "{\"error\":";
  appendJsonString(text, message);
  return text + "}\n";
}

// Standard padded Base64, taking three bytes to four characters: "hel" is 0x68656C, whose 6-bit
// groups 26, 6, 21 and 44 give "aGVs". Bytes left at the end are padded with '='.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter for bytes above 0x7F, such as the first one of kPng. Where char is signed
    // they would widen to negative numbers, and the indexes below would leave the alphabet.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // v holds 24 bits, so v >> 18 is at most 63 and needs no mask; the other three do.
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += alphabet[v & 63];
  }
  // One or two bytes can remain. One gives two characters and "==", so "x" becomes "eA=="; two
  // give three characters and a single '='.
  if (const auto rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The length is passed because the signature holds NUL bytes. Built from the bare literal, the
// string would end after 8 bytes and lose the IHDR part.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "png-body";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
const std::string kGif = "GIF89a\x01\x00\x01\x00gif-body";

// The header is given without its comma, which is added here. The bytes need not match the header,
// and several cases depend on such a mismatch.
std::string dataURL(std::string_view header, std::string_view bytes) { return std::string(header) + "," + base64(bytes); }
// The tag follows the image signature, so papers with different tags carry different data while
// each still begins as a PNG.
std::string pngURL(std::string_view tag = "") { return dataURL("data:image/png;base64", kPng + std::string(tag)); }

// The identifier is taken as given, valid or not, and is not derived from the data, so a case can
// reuse "p1" with new contents or send a malformed one.
Paper paper(std::string id, std::string data, std::string name = "相纸", std::string version = "1") {
  return Paper{.ID = std::move(id), .Name = std::move(name), .Data = std::move(data), .Version = std::move(version)};
}

std::string papersJSON(const std::vector<Paper>& papers) {
  std::string out = "[";
  for (std::size_t i = 0; i < papers.size(); ++i) {
    if (i) out += ',';
    out += papers[i].json();
  }
  return out + "]";
}

// All three fields are written each time: "no target" is sent as an empty string, not as an absent
// field.
std::string importBody(std::string_view source, std::string_view target, const std::vector<Paper>& papers) {
  std::string body = "{\"sourceEventId\":";
  appendJsonString(body, source);
  body += ",\"targetEventId\":";
  appendJsonString(body, target);
  return body + ",\"papers\":" + papersJSON(papers) + "}";
}

// Two events: e1 with papers p1 and p2, e2 without a paper list.
State fixtureState() {
  State state;
  state.Events = std::vector<Event>{
      Event{.ID = "e1", .Name = "婚礼", .Date = "2025-03-09",
            .Papers = std::vector<Paper>{paper("p1", pngURL("1")), paper("p2", pngURL("2"))}, .Version = "v0"},
      Event{.ID = "e2", .Name = "空", .Date = "", .Papers = std::nullopt, .Version = "v0"},
  };
  // These values must outlive a change to the papers: papersOf compares the token before and
  // after, and ThreeShapes expects the server address in the client's reply.
  state.config = {.Server = "https://backend.example", .Token = "secret-token"};
  state.Synced = "2025-03-01T00:00:00Z";
  return state;
}

// A service over a data directory that holds the fixture state.
struct Fixture {
  // The order of the members counts. scratch is initialised from folder, and service, declared
  // last, is destroyed first, while the folder object still exists.
  testkit::TempDir folder{"mirelo-events-"};
  const std::string scratch = folder.path();
  std::unique_ptr<Program> service;

  explicit Fixture(const char* binary = MIRELO_SERVICE_BIN) {
    // Written before the program is started, so that it finds the fixture state in its data
    // directory.
    writeText(scratch + "/state.json", serializeStateText(fixtureState()));
    service = std::make_unique<Program>(Program::service(binary, scratch));
  }
  // Reads the file on disk instead of asking the service, so a check sees what was really
  // persisted. A decoding failure is reported but does not stop the test.
  State stored() const {
    State state;
    EXPECT_TRUE(decodeJSONDocument(readText(scratch + "/state.json"), state));
    return state;
  }
};

// The reference points into the state passed in, which must outlive it. A missing event fails the
// test but gives an empty one, so callers can go on without a null check.
const Event& eventOf(const State& state, std::string_view id) {
  static const Event none;
  const Event* found = state.findEvent(id);
  EXPECT_TRUE(found) << id;
  return found ? *found : none;
}

// An absent paper list and an empty one both give an empty result; tests that care about the
// difference compare the JSON.
std::vector<std::string> paperIDs(const Event& event) {
  std::vector<std::string> ids;
  if (event.Papers)
    for (const auto& p : *event.Papers) ids.push_back(p.ID);
  return ids;
}

TEST(EventPapers, AddAndImport) {
  // Every one of these papers is invalid by itself, so the answer about the count shows that the
  // count is checked first.
  const std::vector<Paper> thirtyOne(31, paper("bad id", "nothing"));
  std::vector<Paper> thirty;
  // Appending, not "n" + std::to_string(i): GCC 12 at -O3 warns of an overlapping memcpy inside
  // operator+(const char*, string&&) (a false positive fixed in GCC 13), and warnings are errors.
  for (int i = 0; i < 30; ++i) thirty.push_back(paper(std::string("n").append(std::to_string(i)), pngURL(std::to_string(i))));
  // Carries the identifier of the fixture's first paper but another type, name and version, so a
  // replacement shows in every field.
  const Paper replacement = paper("p1", dataURL("data:image/webp;base64", "RIFF\x10\x20\x30\x40WEBPVP8 webp"), "新", "2");
  const Paper jpegInPng = paper("p3", dataURL("data:image/png;base64", kJpeg), "jpeg");
  // Puts a CRLF after the first 8 Base64 characters. The expected reply holds the same text, so
  // the break must be accepted and also kept.
  const Paper wrapped = paper("p4", "data:image/jpeg;base64," + base64(kJpeg).insert(8, "\r\n"));
  std::string big(16 * 1024 * 1024, 'x');
  // Overwrites as many bytes as it inserts, so the size stays exactly 16 MiB.
  big.replace(0, kPng.size(), kPng);
  const Paper largest = paper("big", dataURL("data:image/png;base64", big));
  // One byte more encodes to the same 22,369,624 characters as the largest allowed image, with one
  // '=' at the end instead of two. Only the decoded size tells the two apart, not the length of
  // the text.
  const Paper tooBig = paper("big", dataURL("data:image/png;base64", big + "x"));

  using Check = std::function<void(const State& before, const State& after)>;
  // An empty std::function, which tests as false. The loop below uses that both to choose the
  // shared service and to choose the byte comparison.
  const Check unchanged;  // state.json is compared byte for byte
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // empty: the error is checked by status only
    Check check;
  };
  // Makes a check that the event ends with exactly these identifiers in this order, under a new
  // version, with the token and sync time untouched. The name is copied into the closure, which
  // outlives the string_view argument's scope.
  const auto papersOf = [](std::string_view event, std::vector<std::string> ids) {
    return Check([event = std::string(event), ids](const State& before, const State& after) {
      EXPECT_EQ(paperIDs(eventOf(after, event)), ids);
      EXPECT_NE(eventOf(after, event).Version, eventOf(before, event).Version);
      EXPECT_EQ(after.config.Token, before.config.Token);
      EXPECT_EQ(after.Synced, before.Synced);
    });
  };
  const Case cases[] = {
      {"31 papers refused before any is examined", "/api/events/add-papers", importBody("", "e1", thirtyOne), 400,
       errorOf("单次最多导入30张相纸"), unchanged},
      {"30 papers with no target: returned, not stored", "/api/events/add-papers", importBody("", "", thirty), 200,
       "{\"papers\":" + papersJSON(thirty) + "}\n", unchanged},
      {"GIF header refused though the payload is a GIF", "/api/events/add-papers",
       importBody("", "e1", {paper("g", dataURL("data:image/gif;base64", kGif))}), 400, errorOf("相纸格式无效"), unchanged},
      {"header letter case matters", "/api/events/add-papers",
       importBody("", "e1", {paper("g", dataURL("data:image/PNG;base64", kPng))}), 400, errorOf("相纸格式无效"), unchanged},
      {"no comma", "/api/events/add-papers", importBody("", "e1", {paper("g", "data:image/png;base64")}), 400,
       errorOf("相纸格式无效"), unchanged},
      {"identifier with a dot", "/api/events/add-papers", importBody("", "e1", {paper("a.b", pngURL())}), 400,
       errorOf("相纸格式无效"), unchanged},
      {"payload not Base64", "/api/events/add-papers",
       importBody("", "e1", {paper("g", "data:image/png;base64,@@@@")}), 400, errorOf("相纸图片数据无效"), unchanged},
      {"payload without padding", "/api/events/add-papers",
       importBody("", "e1", {paper("g", "data:image/png;base64," + base64(kPng + "x").substr(0, 30))}), 400,
       errorOf("相纸图片数据无效"), unchanged},
      {"payload not an image", "/api/events/add-papers",
       importBody("", "e1", {paper("g", dataURL("data:image/png;base64", "hello, world"))}), 400,
       errorOf("相纸图片数据无效"), unchanged},
      {"image over 16 MiB", "/api/events/add-papers", importBody("", "e1", {tooBig}), 400, errorOf("相纸图片数据无效"),
       unchanged},
      {"first failure answers, nothing stored", "/api/events/add-papers",
       importBody("", "e1",
                  {paper("ok", pngURL()), paper("g", dataURL("data:image/png;base64", "text")), paper("a.b", pngURL())}),
       400, errorOf("相纸图片数据无效"), unchanged},
      {"PNG header with a JPEG payload, appended", "/api/events/add-papers", importBody("", "e1", {jpegInPng}), 200,
       "{\"papers\":" + papersJSON({jpegInPng}) + "}\n", papersOf("e1", {"p1", "p2", "p3"})},
      {"Base64 with a line break", "/api/events/add-papers", importBody("", "e2", {wrapped}), 200,
       "{\"papers\":" + papersJSON({wrapped}) + "}\n", papersOf("e2", {"p4"})},
      {"image of exactly 16 MiB", "/api/events/add-papers", importBody("", "", {largest}), 200,
       "{\"papers\":" + papersJSON({largest}) + "}\n", unchanged},
      {"same identifier replaces in place", "/api/events/add-papers", importBody("", "e1", {replacement}), 200,
       "{\"papers\":" + papersJSON({replacement}) + "}\n",
       Check([&](const State& before, const State& after) {
         // The order p1, p2 shows that the paper kept its place; the next line shows that its
         // contents are the new ones.
         papersOf("e1", {"p1", "p2"})(before, after);
         EXPECT_EQ((*eventOf(after, "e1").Papers)[0].json(), replacement.json());
       })},
      {"target missing", "/api/events/add-papers", importBody("", "e9", {jpegInPng}), 404, errorOf("当前活动不存在"),
       unchanged},
      {"import into an event without papers", "/api/events/import-papers", importBody("e1", "e2", {}), 200,
       "{\"papers\":" + papersJSON(*fixtureState().Events->at(0).Papers) + "}\n", papersOf("e2", {"p1", "p2"})},
      {"import into itself changes only the version", "/api/events/import-papers", importBody("e1", "e1", {}), 200,
       "{\"papers\":" + papersJSON(*fixtureState().Events->at(0).Papers) + "}\n",
       Check([&](const State& before, const State& after) {
         // Merging papers under identifiers the event already has must neither duplicate nor
         // reorder them, yet the event's version still moves.
         papersOf("e1", {"p1", "p2"})(before, after);
         EXPECT_EQ(papersJSON(*eventOf(after, "e1").Papers), papersJSON(*eventOf(before, "e1").Papers));
       })},
      {"import ignores posted papers; no target", "/api/events/import-papers", importBody("e1", "", {jpegInPng}), 200,
       "{\"papers\":" + papersJSON(*fixtureState().Events->at(0).Papers) + "}\n", unchanged},
      {"import from an event without papers", "/api/events/import-papers", importBody("e2", "", {}), 200,
       "{\"papers\":[]}\n", unchanged},
      {"import source missing", "/api/events/import-papers", importBody("e9", "e1", {}), 404,
       errorOf("来源活动不存在，请先下载该活动"), unchanged},
      {"malformed body", "/api/events/add-papers", "{\"papers\":", 400, errorOf("相纸导入数据无效"), unchanged},
      {"papers of the wrong type", "/api/events/add-papers", "{\"papers\":{}}", 400, errorOf("相纸导入数据无效"),
       unchanged},
      {"other path, malformed body", "/api/events/other", "nope", 400, errorOf("相纸导入数据无效"), unchanged},
      {"other path", "/api/events/other", "{}", 404, errorOf("接口不存在"), unchanged},
  };
  // Cases that must change nothing share one service; the others get their own.
  Fixture shared;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Fixture> own;
    // A case that stores something starts from a fresh fixture. Otherwise the p3 appended by one
    // case would appear in the identifier lists the later ones expect.
    if (c.check) own.emplace();
    Fixture& fixture = own ? *own : shared;
    // Read before the request, since this is the baseline for both kinds of check.
    const std::string before = readText(fixture.scratch + "/state.json");
    const HttpReply reply = fixture.service->post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    if (!c.check) {
      EXPECT_EQ(readText(fixture.scratch + "/state.json"), before);
      continue;
    }
    State previous;
    ASSERT_TRUE(decodeJSONDocument(before, previous));
    const State after = fixture.stored();
    c.check(previous, after);
    // What is served is what was stored: both begin with the same event list.
    const std::string served = fixture.service->get("/api/state").body;
    const std::string stored = readText(fixture.scratch + "/state.json");
    // Cuts each text before the first field that follows the events, leaving {"events":[...] on
    // both sides to compare.
    EXPECT_EQ(served.substr(0, served.find(",\"pending\":")), stored.substr(0, stored.find(",\"config\":")));
  }
}

TEST(EventPapers, OnlyPostAndBoundedBodies) {
  Fixture fixture;
  const std::string before = readText(fixture.scratch + "/state.json");
  EXPECT_EQ(fixture.service->get("/api/events/add-papers").body, errorOf("方法不支持"));
  EXPECT_EQ(fixture.service->request("PUT", "/api/events/import-papers", "{}").body, errorOf("方法不支持"));
  // One byte over 96 MiB is refused from its length, with the route's message.
  std::string body = importBody("", "", {});
  // The padding is spaces after a complete JSON object, so the body is still well formed and its
  // length is the only ground for refusal.
  body.resize(96 * 1024 * 1024 + 1, ' ');
  const HttpReply reply = fixture.service->post("/api/events/add-papers", body);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, errorOf("相纸导入数据无效"));
  EXPECT_EQ(readText(fixture.scratch + "/state.json"), before);
}

TEST(EventPapers, FailedWriteKeepsTheState) {
  Fixture fixture;
  const std::string served = fixture.service->get("/api/state").body;
  // A folder in place of state.json makes the replacement fail.
  fs::remove(fixture.scratch + "/state.json");
  // The service keeps running across this swap, so what it answers afterwards comes from the state
  // it already holds.
  fs::create_directory(fixture.scratch + "/state.json");
  const HttpReply reply = fixture.service->post("/api/events/add-papers", importBody("", "e1", {paper("p9", pngURL())}));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, errorOf("活动相纸保存失败"));
  // The refused paper p9 must not show up in what is served either: a failed write leaves the
  // state in memory as it was.
  EXPECT_EQ(fixture.service->get("/api/state").body, served);
  for (const auto& entry : fs::directory_iterator(fixture.scratch))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pending-")) << entry.path();
  // fs::remove deletes a directory only when it is empty and throws otherwise, so this also fails
  // if something was left inside.
  fs::remove(fixture.scratch + "/state.json");
}

// Requires state.Events to be set. An event without a paper list is written with null, as the
// expected reply for e2 below shows.
std::string eventsJSON(const State& state) {
  std::string out = "[";
  for (std::size_t i = 0; i < state.Events->size(); ++i) {
    if (i) out += ',';
    appendEventJSON(out, state.Events->at(i));
  }
  return out + "]";
}

TEST(EventState, ThreeShapes) {
  const State state = fixtureState();
  {
    Fixture client;
    // Two photos and one other file wait in the outbox; the expected "pending":2 means that
    // notes.txt is not counted.
    writeText(client.scratch + "/outbox/e1_a.jpg", "x");
    writeText(client.scratch + "/outbox/e1_b.jpg", "x");
    writeText(client.scratch + "/outbox/notes.txt", "x");
    const std::string full = "{\"events\":" + eventsJSON(state) +
                             ",\"pending\":2,\"server\":\"https://backend.example\",\"synced\":\"2025-03-01T00:00:00Z\"}\n";
    EXPECT_EQ(client.service->get("/api/state").body, full);
    // Only the value 1 selects the summary; another number or an empty value gets the full shape.
    EXPECT_EQ(client.service->get("/api/state?summary=2").body, full);
    EXPECT_EQ(client.service->get("/api/state?summary=").body, full);

    const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + "photo";
    ASSERT_EQ(client.service->post("/api/history/save?event=e1", jpeg).status, 200);
    // The same bytes are saved twice on purpose: both count, which makes historyCount 2 for e1.
    ASSERT_EQ(client.service->post("/api/history/save?event=e1", jpeg).status, 200);
    // Saving for an event that is not in the state succeeds, but it must add nothing to the counts
    // of e1 and e2.
    ASSERT_EQ(client.service->post("/api/history/save?event=elsewhere", jpeg).status, 200);
    const std::string summary =
        "{\"events\":[{\"date\":\"2025-03-09\",\"historyCount\":2,\"id\":\"e1\",\"name\":\"婚礼\",\"paperCount\":2},"
        "{\"date\":\"\",\"historyCount\":0,\"id\":\"e2\",\"name\":\"空\",\"paperCount\":0}]}\n";
    EXPECT_EQ(client.service->get("/api/state?summary=1").body, summary);
    // When the parameter is repeated, the first value decides.
    EXPECT_EQ(client.service->get("/api/state?summary=1&summary=2").body, summary);

    EXPECT_EQ(client.service->get("/api/papers?event=e2").body,
              "{\"id\":\"e2\",\"name\":\"空\",\"date\":\"\",\"papers\":null,\"version\":\"v0\"}\n");
    std::string e1;
    appendEventJSON(e1, state.Events->at(0));
    EXPECT_EQ(client.service->get("/api/papers?event=e1").body, e1 + "\n");
    // Identifiers match by exact case, and a request without the parameter gets the same answer as
    // an unknown event.
    EXPECT_EQ(client.service->get("/api/papers?event=E1").body, errorOf("活动不存在"));
    EXPECT_EQ(client.service->get("/api/papers").body, errorOf("活动不存在"));
  }
  {
    Fixture backend(MIRELO_BACKEND_BIN);
    // The backend program, given the same state file, answers with its own token and address
    // instead of the configured link, and without pending or synced.
    const std::string shape = "{\"events\":" + eventsJSON(state) + ",\"token\":\"" + backend.service->token() +
                              "\",\"url\":\"" + backend.service->origin() + "\"}\n";
    EXPECT_EQ(backend.service->get("/api/state").body, shape);
    // The backend ignores the summary parameter and sends the full list.
    EXPECT_EQ(backend.service->get("/api/state?summary=1").body, shape);
  }
}

}  // namespace
}  // namespace mirelo
