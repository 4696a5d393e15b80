// Test support for the shell's device actions: a DeviceHost whose "main thread" is the test's own
// thread, settings in memory, and a call helper that sends one message and pumps the main queue
// until its reply arrives. For the tests that link the device actions.
#pragma once

#include "device_actions.h"
#include "settings.h"
#include "testing/testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirelo::testkit {

class MemorySettings : public desktop::Settings {
 public:
  std::string text(const std::string& key) override {
    std::lock_guard lock(mu_);
    return texts_[key];
  }
  void setText(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    texts_[key] = value;
  }
  std::optional<bool> boolean(const std::string&) override { return std::nullopt; }
  void setBoolean(const std::string&, bool) override {}

 private:
  std::mutex mu_;
  std::map<std::string, std::string> texts_;
};

class TestHost : public desktop::DeviceHost {
 public:
  void runOnMain(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  void chooseExportFolder(std::function<void(std::optional<std::string>)> done) override {
    ++chooserShown;
    done(exportFolder);
  }
  bool copyToClipboard(const std::string& text) override {
    clipboard = text;
    return clipboardAccepts;
  }

  // Runs main-thread tasks until `finished` holds or the limit passes.
  bool pump(const std::function<bool()>& finished, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        if (!wake_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  std::optional<std::string> exportFolder;  // the operator's answer to the folder chooser
  int chooserShown = 0;
  std::string clipboard;
  bool clipboardAccepts = true;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// Sends `message` and returns its reply; fails the test when the message is not a device
// action, when the reply does not come on the main thread or comes twice.
inline desktop::Reply call(desktop::DeviceActions& actions, TestHost& host, const boost::json::object& message,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto mainThread = std::this_thread::get_id();
  auto replies = std::make_shared<std::vector<desktop::Reply>>();
  const bool handled = actions.handleDeviceAction(message, [replies, mainThread](desktop::Reply reply) {
    EXPECT_EQ(std::this_thread::get_id(), mainThread) << "reply off the main thread";
    replies->push_back(std::move(reply));
  });
  if (!handled) throw std::runtime_error("not a device action: " + boost::json::serialize(message));
  if (!host.pump([&] { return !replies->empty(); }, limit)) throw std::runtime_error("no reply");
  EXPECT_EQ(replies->size(), 1u);
  return replies->front();
}

}  // namespace mirelo::testkit
