// Test support: a private CUPS scheduler with its own configuration in a temporary folder,
// reached over loopback TCP through CUPS_SERVER (which this sets for the whole test program),
// with queues that accept jobs and print them to /dev/null.
#pragma once

#include "testing/testkit.h"
#include "test_host.h"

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

namespace mirelo::desktop::testing {

class CupsServer {
 public:
  CupsServer() : dir_(temporaryFolder("mirelo-cups-")), port_(mirelo::testkit::freePort()) {
    for (const char* sub : {"run", "cache", "state", "spool", "tmp", "log", "ppd"})
      std::filesystem::create_directories(dir_ + "/" + sub);
    std::ofstream(dir_ + "/cupsd.conf") << "Listen " << dir_ << "/run/cups.sock\n"
                                        << "Listen 127.0.0.1:" << port_ << "\n"
                                        << "LogLevel warn\nWebInterface No\n"
                                        << "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                                        << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream(dir_ + "/cups-files.conf") << "ServerRoot " << dir_ << "\nCacheDir " << dir_ << "/cache\n"
                                             << "StateDir " << dir_ << "/state\nRequestRoot " << dir_ << "/spool\n"
                                             << "TempDir " << dir_ << "/tmp\nAccessLog " << dir_ << "/log/access_log\n"
                                             << "ErrorLog " << dir_ << "/log/error_log\nPageLog " << dir_
                                             << "/log/page_log\nFileDevice Yes\n";
    const std::string conf = dir_ + "/cupsd.conf", files = dir_ + "/cups-files.conf";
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
        mirelo::testkit::Connection probe(port_);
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
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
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
  static void run(const std::string& command) {
    const std::string line = "LC_ALL=C " + command + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace mirelo::desktop::testing
