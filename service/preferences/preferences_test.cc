// Capture preferences through the real service program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testkit::Program;

// A missing file leaves the stream in a failed state and the iterators meet at once, so the result
// is an empty string. That is how the first step expects no file.
std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Replies of the service end in a newline and the stored file does not, which is why the tests add
// one to the expected bodies but not to the expected file content.
std::string errorOf(std::string_view message) {
  std::string text = "{\"error\":";
  appendJsonString(text, message);
  return text + "}\n";
}

// What a GET answers when no record can be read. Replies are compared as text, so key order and
// spacing count.
constexpr const char* kZeros = R"({"exposure":0,"temperature":0,"tint":0,"revision":0})";
// Written exactly as the service encodes a record, so the one constant serves as request, reply
// and file content.
constexpr const char* kRevision7 = R"({"exposure":1.5,"temperature":10,"tint":-3,"revision":7})";

// Steps run in order on one service; `file` is the expected file content afterwards (empty: no
// file yet).
TEST(CapturePreferences, RangesRevisionsAndMethods) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string file = service.path("capture-preferences.json");
  // A value out of range, a wrong type, a body that is not JSON and one that is too long share
  // this message.
  const std::string refused = errorOf("调色参数超出范围");
  struct Step {
    const char* name;
    const char* method;
    std::string body;
    int status;
    std::string reply;
    std::string file;
  };
  // The refused steps carry revision 9, above the stored 1: had one of them been stored, the file
  // would differ and the later post of revision 7 would lose. In the oversized step the padding
  // alone is 4096 bytes, so the JSON around it takes the body over the limit. A new step has to
  // fit the revision left by the step before it.
  const Step steps[] = {
      {"nothing stored", "GET", "", 200, std::string(kZeros) + "\n", ""},
      {"edges of the ranges", "POST", R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})", 200,
       "{\"exposure\":2,\"temperature\":-100,\"tint\":100,\"revision\":1}\n",
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"exposure over 2", "POST", R"({"exposure":2.01,"revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"exposure under -2", "POST", R"({"exposure":-2.5,"revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"tint over 100", "POST", R"({"tint":101,"revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"temperature under -100", "POST", R"({"temperature":-101,"revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"fractional temperature", "POST", R"({"temperature":1.5,"revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"text for a number", "POST", R"({"exposure":"1","revision":9})", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"not JSON", "POST", "exposure=1", 400, refused, R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"over 4096 bytes", "POST", R"({"revision":9,"pad":")" + std::string(4096, 'x') + "\"}", 400, refused,
       R"({"exposure":2,"temperature":-100,"tint":100,"revision":1})"},
      {"revision 7", "POST", kRevision7, 200, std::string(kRevision7) + "\n", kRevision7},
      {"older revision loses", "POST", R"({"exposure":-1,"temperature":0,"tint":0,"revision":6})", 200,
       std::string(kRevision7) + "\n", kRevision7},
      {"no revision counts as 0", "POST", R"({"exposure":-1})", 200, std::string(kRevision7) + "\n", kRevision7},
      {"equal revision wins", "POST", R"({"exposure":-0.05,"temperature":5,"tint":0,"revision":7})", 200,
       "{\"exposure\":-0.05,\"temperature\":5,\"tint\":0,\"revision\":7}\n",
       R"({"exposure":-0.05,"temperature":5,"tint":0,"revision":7})"},
      {"stored record read back", "GET", "", 200, "{\"exposure\":-0.05,\"temperature\":5,\"tint\":0,\"revision\":7}\n",
       R"({"exposure":-0.05,"temperature":5,"tint":0,"revision":7})"},
      {"PUT", "PUT", "{}", 405, errorOf("方法不支持"), R"({"exposure":-0.05,"temperature":5,"tint":0,"revision":7})"},
      {"DELETE", "DELETE", "", 405, errorOf("方法不支持"), R"({"exposure":-0.05,"temperature":5,"tint":0,"revision":7})"},
  };
  for (const auto& step : steps) {
    // Names the failing step. The checks below do not stop the loop, so after one failure the
    // following steps may fail as well, since they share the stored record.
    SCOPED_TRACE(step.name);
    const auto reply = service.request(step.method, "/api/preferences", step.body);
    EXPECT_EQ(reply.status, step.status);
    EXPECT_EQ(reply.body, step.reply);
    // Checked after reads and refusals too, which shows that neither of them touches the file.
    EXPECT_EQ(readText(file), step.file);
  }
}

// Three kinds of damage are tried: an object cut short, plain text, and valid JSON that is not an
// object. The first two fail in the parser, the third has no fields to read.
TEST(CapturePreferences, DamagedOrUnwritableFile) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string file = service.path("capture-preferences.json");
  for (const char* damaged : {"{\"exposure\":1,", "garbage", "[1,2]"}) {
    SCOPED_TRACE(damaged);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the service is asked.
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_EQ(service.get("/api/preferences").body, std::string(kZeros) + "\n");
    // The post carries no revision and so counts as 0. It is stored because the damaged file also
    // reads as revision 0 and an equal revision wins.
    EXPECT_EQ(service.post("/api/preferences", R"({"tint":4})").body,
              "{\"exposure\":0,\"temperature\":0,\"tint\":4,\"revision\":0}\n");
    EXPECT_EQ(readText(file), R"({"exposure":0,"temperature":0,"tint":4,"revision":0})");
  }
  // Fields that decode are kept even when another does not.
  std::ofstream(file, std::ios::trunc) << R"({"exposure":1.25,"temperature":"warm","tint":3,"revision":5})";
  // The revision survives as well, so a post older than 5 would still lose against this partly
  // readable record.
  EXPECT_EQ(service.get("/api/preferences").body, "{\"exposure\":1.25,\"temperature\":0,\"tint\":3,\"revision\":5}\n");

  // A folder in place of the file makes the write fail.
  fs::remove(file);
  // The folder cannot be read as a record either, so the stored revision counts as 0 and the post
  // of revision 7 gets as far as the write.
  fs::create_directory(file);
  EXPECT_EQ(service.post("/api/preferences", kRevision7).body, errorOf("参数保存失败"));
  // remove throws on a folder that is not empty, so anything the failed write left inside it would
  // fail the test here.
  fs::remove(file);
}

}  // namespace
}  // namespace mirelo
