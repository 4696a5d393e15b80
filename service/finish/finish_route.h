// POST /api/history/finish: the shooting page's finished photo made here from the stills the
// service handed out, and kept in the history as /api/history/save keeps one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history.h"
#include "http.h"
#include "state.h"

namespace mirelo {

// A still the service still holds, by the id it gave it (X-Still-Id); null when it holds it no
// more.
using FinishStills = std::function<std::shared_ptr<const std::string>(std::string_view id)>;
// The data URL of the paper `paper` of event `event`, when the state has it.
using FinishPapers = std::function<std::optional<SharedText>(std::string_view event, std::string_view paper)>;

// Decodes a still just handed out on a thread of its own, for the photo that follows it: the
// decode is most of a photo's time, and a group is confirmed a moment after its last still. The
// last two are kept (72 MB each for 24 MP).
void prepareFinishStill(std::string id, std::shared_ptr<const std::string> jpeg);

// POST /api/history/finish?capture=…&event=…&paper=…&camera=…, the finish job as JSON
// (parseFinishJob) with the paper as a data URL in its `paper`, or else the event's paper by id:
// 200 {id} as the save route answers. Without a capture id the photo is kept nowhere and answered
// as image/jpeg, for the page to save it as it saves any photo (kept in the browser until saved).
// 404 when a still or the paper is not held here (the page makes the photo itself then), 501 for
// a grade the page makes itself, 400 for a malformed job; the save's own answers otherwise.
// Nothing is kept unless all is made.
void finishHistoryPhoto(PhotoHistory& history, const FinishStills& stills, const FinishPapers& papers, Request& request,
                        Response& response);

}  // namespace mirelo
