// The photo history: the folder of booth photos shared by the history routes, the event
// summaries and the cloud album, and its routes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "jpeg.h"
#include "state.h"
#include "status.h"

namespace mirelo {

struct PhotoHistoryOptions {
  // The photos, each with an optional sidecar "<photo>.event" naming its event.
  std::string folder;
  // The preview cache.
  std::string previewFolder;
  // Folders of photos from installations before the history existed; copied in while the
  // history is empty.
  std::vector<std::string> olderPhotoFolders;
  // Told after a photo is kept, with its name and event (empty for none), from the thread that
  // kept it.
  std::function<void(const std::string& photo, std::string_view event)> onSaved;
};

// A photo's bytes as they arrive: given piece by piece to `append`; false when the body could
// not be read whole.
using PhotoSource = std::function<bool(const std::function<void(std::string_view piece)>& append)>;

class PhotoHistory {
 public:
  explicit PhotoHistory(PhotoHistoryOptions options);
  ~PhotoHistory();
  PhotoHistory(const PhotoHistory&) = delete;
  PhotoHistory& operator=(const PhotoHistory&) = delete;

  const std::string& folder() const { return options_.folder; }
  // Every history route makes the folder first.
  void makeFolder() const;

  // The one listing rule: every entry whose name ends in ".jpg" and that is not a folder, with
  // its time and its sidecar's event, newest first.
  std::vector<item> photos() const;
  // photos() as the history route lists them: the folder is made first, and older photos are
  // brought in while it is empty. Kept between calls until the folder changes.
  std::vector<item> listing();
  // Number of photos filed under each event, from the sidecar files.
  std::map<std::string, int> counts() const;

  // Keeps a booth photo under its capture id (a fresh one when empty), filed under `event` when
  // not empty; the photo name. A retried save of the same capture for the same event is
  // answered as if saved now. InvalidArgument for a body that is no JPEG, a bad capture id or
  // event; Conflict for a capture saved for another event; IOError (with the operator's text;
  // the detail is logged) when it cannot be written. Tells onSaved after a photo is written.
  // `cameraFiles` (comma-separated) names the originals on the camera's card, kept one a line in
  // the sidecar "<photo>.camera" so that an operator finds them by the capture id.
  ErrorOr<std::string> save(std::string capture, std::string_view event, const PhotoSource& body,
                            std::string_view cameraFiles = {});
  // A photo's bytes; NotFound when `name` is no photo name or cannot be read.
  ErrorOr<std::string> image(std::string_view name) const;
  // A reduced copy of a photo from the preview cache, made when missing or older than the photo;
  // the photo itself when no preview can be had. NotFound as image().
  ErrorOr<std::string> preview(std::string_view name);

 private:
  void copyOlderPhotos() const;
  // The preview, or none when it cannot be had.
  std::optional<std::string> cachedPreview(std::string_view name);

  class FolderWatch;

  const PhotoHistoryOptions options_;
  // Serialises the check for an existing capture with the save that follows it.
  std::mutex saveMu_;
  // The kept listing and the watch that says when it went stale. Taken before the sidecar
  // cache's lock, never while holding another.
  std::mutex listingMu_;
  std::unique_ptr<FolderWatch> watch_;  // GUARDED_BY(listingMu_)
  std::optional<std::vector<item>> kept_;  // GUARDED_BY(listingMu_)
  // Set by the history's own saves, which need not wait for the listing's lock.
  std::atomic<bool> wrote_{false};
  // Serialises preview generation.
  std::mutex previewMu_;
};

// GET /api/history: every photo, newest first.
void listHistoryPhotos(PhotoHistory& history, Response& response);
// POST /api/history/save?capture=…&event=…&camera=…: keeps a booth photo.
void saveHistoryPhoto(PhotoHistory& history, Request& request, Response& response);
// GET /api/history/image/<name> and /api/history/preview/<name>.
void serveHistoryImage(PhotoHistory& history, Request& request, Response& response);
void serveHistoryPreview(PhotoHistory& history, Request& request, Response& response);
// Any other /api/history… request.
void refuseUnknownHistoryRoute(PhotoHistory& history, Response& response);

}  // namespace mirelo
