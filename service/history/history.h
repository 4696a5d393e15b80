// The photo history: the folder of booth photos shared by the history routes, the event
// summaries and the cloud album, and its routes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "jpeg.h"

namespace mirelo {

struct PhotoHistoryOptions {
  // The photos, each with an optional sidecar "<photo>.event" naming its event.
  std::string folder;
  // The preview cache.
  std::string previewFolder;
  // Folders of photos from installations before the history existed; copied in while the
  // history is empty.
  std::vector<std::string> olderPhotoFolders;
  // Told after a photo is kept, from the thread that kept it.
  std::function<void()> onSaved;
};

class PhotoHistory {
 public:
  explicit PhotoHistory(PhotoHistoryOptions options) : options_(std::move(options)) {}
  PhotoHistory(const PhotoHistory&) = delete;
  PhotoHistory& operator=(const PhotoHistory&) = delete;

  const std::string& folder() const { return options_.folder; }
  // Number of photos filed under each event, from the sidecar files.
  std::map<std::string, int> counts() const;

 private:
  friend void listHistoryPhotos(PhotoHistory&, Response&);
  friend void saveHistoryPhoto(PhotoHistory&, Request&, Response&);
  friend void serveHistoryImage(PhotoHistory&, Request&, Response&);
  friend void serveHistoryPreview(PhotoHistory&, Request&, Response&);
  friend void refuseUnknownHistoryRoute(PhotoHistory&, Response&);

  // Every history route makes the folder first.
  void makeFolder() const;
  void copyOlderPhotos() const;
  void serveImage(std::string_view name, Response& response) const;
  bool servePreview(std::string_view name, Response& response);

  const PhotoHistoryOptions options_;
  // Serialises the check for an existing capture with the save that follows it.
  std::mutex saveMu_;
  // Serialises preview generation.
  std::mutex previewMu_;
};

// GET /api/history: every photo, newest first.
void listHistoryPhotos(PhotoHistory& history, Response& response);
// POST /api/history/save?capture=…&event=…: keeps a booth photo, then tells onSaved.
void saveHistoryPhoto(PhotoHistory& history, Request& request, Response& response);
// GET /api/history/image/<name> and /api/history/preview/<name>.
void serveHistoryImage(PhotoHistory& history, Request& request, Response& response);
void serveHistoryPreview(PhotoHistory& history, Request& request, Response& response);
// Any other /api/history… request.
void refuseUnknownHistoryRoute(PhotoHistory& history, Response& response);

}  // namespace mirelo
