// Test support: a private CUPS scheduler with its own configuration in a temporary folder,
// reached over loopback TCP through CUPS_SERVER (which this sets for the whole test program),
// with queues that accept jobs and print them to /dev/null. Its configuration is the one the
// page tests' scheduler uses (tests/cupsd/, named by MIRELO_CUPSD_TEMPLATES), filled in here.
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

  static void run(const std::string& command) {
    const std::string line = "LC_ALL=C " + command + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  TempDir dir_{"mirelo-cups-"};
  int port_;
  pid_t pid_ = -1;
};

}  // namespace mirelo::testkit
