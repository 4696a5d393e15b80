// The two kinds of worker the actions run on: a serial queue (face analysis, one request at a
// time in arrival order) and a thread per task (printing and export, which block on tools and
// downloads and may run side by side).
#pragma once

#include <condition_variable>
#include <deque>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mirelo::desktop {

class SerialQueue {
 public:
  SerialQueue() = default;
  ~SerialQueue() { stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task`; the worker thread starts with the first one. Ignored after stop().
  void run(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    if (!worker_.joinable()) worker_ = std::thread([this] { loop(); });
    wake_.notify_one();
  }

  // Drops the tasks not yet started and waits for the running one.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      tasks_.clear();
      wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // GUARDED_BY(mu_)
  bool stopped_ = false;                     // GUARDED_BY(mu_)
  std::thread worker_;                       // started under mu_, joined by stop()
};

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  ~BackgroundThreads() { stop(); }
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs `task` on a thread of its own. Ignored after stop().
  void run(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Threads that have finished are joined here, so the list stays short.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([task = std::move(task), done] {
                          task();
                          *done = true;
                        }),
                        done});
  }

  // Waits for every running task; tasks are expected to notice the caller's stop flag.
  void stop() {
    std::list<Entry> running;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      running.swap(threads_);
    }
    for (auto& entry : running) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;  // GUARDED_BY(mu_)
  bool stopped_ = false;      // GUARDED_BY(mu_)
};

}  // namespace mirelo::desktop
