// The photo history: the folder of booth photos shared by the history routes, the event
// summaries and the cloud album, and its routes. An item is a photo "<capture>.jpg", or a video
// or GIF "<capture>.mp4" with its JPEG poster "<capture>.jpg" beside it: the poster stands for the
// item wherever a photo is expected (listing, previews, prints, the cloud album).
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

#include "health.h"
#include "http.h"
#include "jpeg.h"
#include "media.h"
#include "state.h"
#include "status.h"

namespace mirelo {

struct PhotoHistoryOptions {
  // The photos, each with an optional sidecar "<photo>.event" naming its event, and the videos
  // and GIFs beside their posters.
  std::string folder;
  // The preview cache.
  std::string previewFolder;
  // Folders of photos from installations before the history existed; copied in while the
  // history is empty.
  std::vector<std::string> olderPhotoFolders;
  // Told after a photo is kept, with its name and event (empty for none), from the thread that
  // kept it.
  std::function<void(const std::string& photo, std::string_view event)> onSaved;
  // Told after a photo was hidden from the wall or shown there again, with its name, its event
  // and whether it is hidden now.
  std::function<void(const std::string& photo, std::string_view event, bool hidden)> onHidden;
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
  // its time, its sidecar's event and the video or GIF beside it, newest first.
  std::vector<item> photos() const;
  // photos() as the history route lists them: the folder is made first, and older photos are
  // brought in while it is empty. Kept between calls until the folder changes.
  std::vector<item> listing();
  // The event the photo `name` was filed under; empty when none or no such photo.
  std::string eventOf(std::string_view name);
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
  // Keeps a video or GIF (`kind`) with its JPEG poster as save() keeps a photo: "<capture>.mp4"
  // (or ".gif") and "<capture>.jpg", both or neither, the poster's sidecars as a photo's; the
  // media's name. A retry of the same capture, event and kind is answered as if saved now.
  // InvalidArgument also for a media body without its kind's signature or over its kind's limit,
  // or a poster that is no JPEG (both bodies are read before the other checks); IOError when
  // either file cannot be written, and then neither is kept.
  ErrorOr<std::string> saveWithPoster(std::string capture, std::string_view event, MediaKind kind,
                                      const PhotoSource& media, const PhotoSource& poster,
                                      std::string_view cameraFiles = {});
  // A file's bytes: a photo, a poster, or a video or GIF beside its poster; NotFound when `name`
  // is no media name or cannot be read.
  ErrorOr<std::string> image(std::string_view name) const;
  // A reduced copy of a photo from the preview cache, made when missing or older than the photo;
  // the photo itself when no preview can be had. A video's or GIF's is its poster's. NotFound as
  // image().
  ErrorOr<std::string> preview(std::string_view name);
  // A photo (a video's or GIF's poster) reduced for a screen whose longer side is `longest`
  // (jpegScreenCopy). NotFound as image(); InvalidArgument when the photo cannot be decoded.
  ErrorOr<std::string> screenCopy(std::string_view name, int longest) const;
  // Hides an item from the wall (the slideshow), or shows it there again: a sidecar
  // "<photo>.hidden" while hidden; the listing says `hidden`. Named as remove() names it.
  // NotFound when there is no such item; IOError when the sidecar cannot be written or removed,
  // and then the item stays as it was. Tells onHidden after a change.
  Status setHidden(std::string_view name, bool hidden);
  // Removes an item, named by its photo (or poster) or by its video or GIF: the photo first, so
  // that it leaves the listing at once, then the media beside it, the sidecars and the preview.
  // NotFound when there is no such item; IOError when the photo cannot be removed.
  Status remove(std::string_view name);

 private:
  class PendingFile;

  // The checks after the bodies', then the sidecars, the media file when there is one (`kind`
  // other than Photo) and last the photo or poster.
  ErrorOr<std::string> keep(std::string capture, std::string_view event, std::string_view cameraFiles,
                            PendingFile& photo, MediaKind kind, PendingFile* media);
  std::string mediaPath(std::string_view capture, MediaKind kind) const;
  // The photo (or poster) of the item `name` names, by its photo or by its video or GIF; none
  // when there is no such item. Asked under saveMu_.
  std::optional<std::string> itemPhoto(std::string_view name) const;
  // Notes a saved item, by its photo's or poster's `name`, for the next listing.
  void noteAdded(const std::string& name);
  void copyOlderPhotos() const;
  // The preview, or none when it cannot be had.
  std::optional<std::string> cachedPreview(std::string_view name);

  class FolderWatch;

  const PhotoHistoryOptions options_;
  // Serialises the check for an existing capture with the save that follows it, and removals.
  std::mutex saveMu_;
  // The kept listing and the watch that says when it went stale. Taken before the sidecar
  // cache's lock, never while holding another.
  std::mutex listingMu_;
  std::unique_ptr<FolderWatch> watch_;  // GUARDED_BY(listingMu_)
  std::optional<std::vector<item>> kept_;  // GUARDED_BY(listingMu_)
  // The photos (or posters) the history's own saves added since the last listing: the kept
  // listing reads these items alone rather than the whole folder, as long as the watch saw
  // nothing change but their files. Saves need not wait for the listing's lock.
  std::mutex addedMu_;
  std::vector<std::string> added_;  // GUARDED_BY(addedMu_)
  // Set by the history's own removals: the listing is read again.
  std::atomic<bool> wrote_{false};
  // Serialises preview generation.
  std::mutex previewMu_;
};

// The history's part of the booth's health report: the event shot last, today's photos.
HistoryHealth historyHealth(PhotoHistory& history);

// GET /api/history: every photo, newest first.
void listHistoryPhotos(PhotoHistory& history, Response& response);
// POST /api/history/save?capture=…&event=…&camera=…: keeps a booth photo.
// `kept`, when given, is told the saved item's name and event before the answer goes out.
void saveHistoryPhoto(PhotoHistory& history, Request& request, Response& response,
                      const std::function<void(const std::string& name, const std::string& event)>& kept = {});
// The save routes' answer: 200 {id} with the photo's name, else the save's error.
void replyHistorySave(Response& response, const ErrorOr<std::string>& saved);
// GET /api/history/image/<name> (a photo, a poster, or a video or GIF with its content type) and
// /api/history/preview/<name> (always a JPEG).
void serveHistoryImage(PhotoHistory& history, Request& request, Response& response);
void serveHistoryPreview(PhotoHistory& history, Request& request, Response& response);
// GET /api/history/screen/<name>?side=<pixels>: a photo or a video's poster at a screen's size
// (the longer side from 320 to 3840; without it kScreenSide).
void serveHistoryScreenCopy(PhotoHistory& history, Request& request, Response& response);
// POST /api/history/hidden/<name>?hidden=1|0: hides an item from the wall or shows it again.
void hideHistoryPhoto(PhotoHistory& history, Request& request, Response& response);
// Any other /api/history… request.
void refuseUnknownHistoryRoute(PhotoHistory& history, Response& response);

}  // namespace mirelo
