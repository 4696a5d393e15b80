// The backend link: a client downloads the events its backend publishes and uploads the photos
// waiting in its outbox; a backend publishes events and receives photos.
#pragma once

#include <string>
#include <vector>

#include "app.h"

namespace mirelo {

// Names in `outbox` that end in ".jpg", in name order; App::pending() counts them.
std::vector<std::string> outboxPhotos(const App& app);

// Downloads the backend's events, makes them the event list, then uploads the outbox. Fails
// with the reason when the download or the commit fails; uploads that fail leave their photos
// in the outbox and do not fail the sync. `uploaded` counts the photos sent and removed.
// REQUIRES: app.mu held (for the whole exchange).
Status syncRemote(App& app, int& uploaded);

}  // namespace mirelo
