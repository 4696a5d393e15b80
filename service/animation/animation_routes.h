// The route that keeps a framed animation: the page composes the frames, the service encodes
// them and keeps the video with its poster in the photo history.
#pragma once

#include "animation.h"
#include "history.h"
#include "http.h"

namespace mirelo {

// POST /api/history/save-animation?capture=…&event=…&fps=N[&boomerang=1]: the composed frames,
// each a whole JPEG, one after the other in the body, their lengths in bytes comma-separated in
// X-Frame-Lengths (as /api/usb/record answers them). With boomerang=1 they play forward, then
// back (boomerangOrder). Encoded to MP4 at N frames a second; the middle frame sent is the
// poster; kept as PhotoHistory::saveWithPoster keeps a video, under the capture id's rules.
// Answers {id, media}: the poster's name, which prints and shares as a photo, and the video's.
// 400 for frames that break the bounds, 503 kAnimationFailed when the encoder fails (nothing is
// kept then).
void saveHistoryAnimation(PhotoHistory& history, const AnimationEncoderOptions& encoder, Request& request,
                          Response& response);

}  // namespace mirelo
