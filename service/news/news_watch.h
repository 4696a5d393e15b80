// News from a source that can only be asked, never tells (a print queue over IPP): each subject
// someone watches is asked every `period`, and its state is published when it changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "news_hub.h"

namespace mirelo {

class NewsWatch {
 public:
  // The subject's state as one JSON text; called on the watch's own thread.
  using Describe = std::function<std::string(const std::string& subject)>;

  NewsWatch(NewsHub& hub, const NewsKind& kind, std::chrono::milliseconds period, Describe describe);
  // Stops asking; waits for a question under way.
  ~NewsWatch();
  NewsWatch(const NewsWatch&) = delete;
  NewsWatch& operator=(const NewsWatch&) = delete;

  // Watches `subject` for as long as the result is held. Its state is published soon, changed
  // or not, so that the new watcher learns it.
  std::shared_ptr<void> watch(const std::string& subject);
  // Asks every watched subject again now: the service itself changed something they report.
  void refresh();

 private:
  void run();
  void unwatch(const std::string& subject);

  NewsHub& hub_;
  const NewsKind kind_;
  const std::chrono::milliseconds period_;
  const Describe describe_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, int> watchers_;        // GUARDED_BY(mu_): subject → holders
  std::map<std::string, std::string> last_;    // GUARDED_BY(mu_): what was published last
  std::set<std::string> announce_;             // GUARDED_BY(mu_): published even when unchanged
  bool asked_ = false;                         // GUARDED_BY(mu_): ask again at once
  bool stopping_ = false;                      // GUARDED_BY(mu_)
  std::thread thread_;                         // started by the first watch()
};

}  // namespace mirelo
