// Test support: a private CUPS scheduler with its own configuration in a temporary folder,
// reached over loopback TCP through CUPS_SERVER (which this sets for the whole test program),
// with queues that accept jobs and print them to /dev/null, or hand them to the test backend
// (tests/cupsd/test-backend), which reports the printer's troubles as a real one does. Its
// configuration is the one the page tests' scheduler uses (tests/cupsd/, named by
// MIRELO_CUPSD_TEMPLATES), filled in here.
#pragma once

#include "testing/testkit.h"

#include <cups/cups.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace mirelo::testkit {

class CupsServer {
 public:
  CupsServer() : port_(freePort()) {
    for (const char* sub : {"run", "cache", "state", "spool", "tmp", "log", "ppd"})
      std::filesystem::create_directories(dir_ / sub);
    // The filters run as the scheduler's own user and write their temporary files here.
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    placeServerBin();
    const std::string conf = fillIn("cupsd.conf"), files = fillIn("cups-files.conf");
    std::string program = "/usr/sbin/cupsd";
    char flagF[] = "-f", flagC[] = "-c", flagS[] = "-s";
    char* argv[] = {program.data(), flagF, flagC, const_cast<char*>(conf.c_str()), flagS,
                    const_cast<char*>(files.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start cupsd");
    // Every client in this test program, tools and library alike, talks to this scheduler.
    const std::string server = "127.0.0.1:" + std::to_string(port_);
    ::setenv("CUPS_SERVER", server.c_str(), 1);
    // The client library keeps the server it first found per thread; this thread asks again.
    cupsSetServer(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      try {
        Connection probe(port_);
        break;
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cupsd did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  ~CupsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unsetenv("CUPS_SERVER");
  }
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // A queue with the generic raster driver (4x6, 5x7, A6, Letter, …) writing to /dev/null.
  void addQueue(const std::string& name) {
    run("/usr/sbin/lpadmin -p " + name + " -E -v file:///dev/null -m drv:///cupsfilters.drv/pwgrast.ppd");
  }
  // A queue whose jobs go to the test backend, which does what `trouble(name, …)` says; with
  // `abortJobs` a failing job is aborted instead of stopping the queue.
  void addTestQueue(const std::string& name, bool abortJobs = false) {
    std::filesystem::create_directories(dir_ / "control");
    run("/usr/sbin/lpadmin -p " + name + " -E -v mirelo-test:" + controlFile(name) +
        " -m drv:///cupsfilters.drv/pwgrast.ppd" + (abortJobs ? " -o printer-error-policy=abort-job" : ""));
  }
  // What the test backend of `name` does with the next job: "" prints it; "4 media-empty-error"
  // reports the reason and stops the queue; a third word is the backend's error message.
  void trouble(const std::string& name, const std::string& line) { writeText(controlFile(name), line); }
  // Submits a small file to `name`; the job's number.
  int submit(const std::string& name) {
    const std::string file = (dir_ / "job.txt").string();
    writeText(file, "Mirelo\n");
    const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, name.c_str(), file.c_str(), "test", 0, nullptr);
    if (id <= 0) throw std::runtime_error("cannot submit to " + name + ": " + cupsLastErrorString());
    return id;
  }
  void cancel(int id) {
    if (cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0) != IPP_STATUS_OK)
      throw std::runtime_error(std::string("cannot cancel: ") + cupsLastErrorString());
  }

  // Stops the queue as a printer out of paper does; jobs wait in it.
  void pause(const std::string& name, const std::string& reason) {
    run("/usr/sbin/cupsdisable -r '" + reason + "' " + name);
  }

  // A job's attributes as texts, read over IPP.
  std::map<std::string, std::string> jobAttributes(int id) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
    std::map<std::string, std::string> attributes;
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
      if (!ippGetName(a)) continue;
      char text[1024];
      ippAttributeString(a, text, sizeof text);
      attributes[ippGetName(a)] = text;
    }
    ippDelete(response);
    return attributes;
  }

 private:
  // Writes the template `name` into the folder with its folder and port; the written file's path.
  std::string fillIn(const std::string& name) const {
    std::string text = readText(std::filesystem::path(MIRELO_CUPSD_TEMPLATES) / name);
    if (text.empty()) throw std::runtime_error("no cupsd template " + name);
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@DIR@", dir_.path()},
                                      std::pair<std::string, std::string>{"@PORT@", std::to_string(port_)}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    const std::string path = (dir_ / name).string();
    writeText(path, text);
    return path;
  }

  std::string controlFile(const std::string& name) const { return (dir_ / "control" / name).string(); }

  // The scheduler's own program folder: links to the system's filters, drivers and backends, and
  // the test backend copied in as "mirelo-test", this user's and run as this user.
  void placeServerBin() const {
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin / "backend");
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/cups"))
      if (entry.path().filename() != "backend") std::filesystem::create_symlink(entry.path(), bin / entry.path().filename());
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/cups/backend"))
      std::filesystem::create_symlink(entry.path(), bin / "backend" / entry.path().filename());
    const auto backend = bin / "backend" / "mirelo-test";
    std::filesystem::copy_file(std::filesystem::path(MIRELO_CUPSD_TEMPLATES) / "test-backend", backend);
    std::filesystem::permissions(backend, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }

  static void run(const std::string& command) {
    const std::string line = "LC_ALL=C " + command + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  TempDir dir_{"mirelo-cups-"};
  int port_;
  pid_t pid_ = -1;
};

}  // namespace mirelo::testkit
