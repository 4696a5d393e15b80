// The backend link: a client downloads the events its backend publishes and uploads the photos
// waiting in its outbox; a backend publishes events and receives photos.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "photo_store.h"
#include "route.h"
#include "shares.h"
#include "store.h"

namespace mirelo {

// Whether `server` may be used as a backend address: an absolute URL with a host and nothing
// after host and port, either https (any host) or http on 127.0.0.1 exactly; no user info.
bool validServer(std::string_view server);

// The client for a series of exchanges with one backend that presents `bearer`: 25 s for each
// whole exchange, redirects refused, connections kept so that a sync pays for connecting once,
// no cookies.
HttpClientOptions backendLinkOptions(std::string bearer);

// Number of photos waiting in the outbox for the backend.
int countOutboxPhotos(const Site& site);
// Names in `outbox` that end in the photo suffix (".jpg"), in name order.
std::vector<std::string> outboxPhotos(const Site& site);

// Downloads the backend's events, makes them the event list, then uploads the outbox, stopping
// at the first upload the backend answers 503 (its photo store is down). Fails with the reason
// when the download or the commit fails; uploads that fail leave their photos in the outbox and
// do not fail the sync. Gives the number of photos sent and removed. Takes store.mutex() only
// to read the link settings and to commit, never across an exchange.
// REQUIRES: store.mutex() not held.
ErrorOr<int> syncRemote(const Site& site, Store& store);

// The link's routes. /api/photo, /api/publish, /api/upload/ and /api/sync are called without the
// state lock: each checks the event it names under a short hold of it, reads and checks its body
// unlocked, and takes it again only for what it changes in the state; /api/sync exchanges with
// the backend unlocked. /api/published is called with it held.
// POST /api/photo?event=…: a photo into the outbox (client) or the backend's photo store.
void saveLinkPhoto(const Site& site, Store& store, PhotoStore& photos, Request& request, Response& response);
// POST /api/sync (client): stores a new backend address and key when given, then syncs.
void syncWithBackend(const Site& site, Store& store, Request& request, Response& response);
// GET /api/link (client): the stored address, whether a key is stored, the photos waiting and
// the time of the last download. REQUIRES: store.mutex() held.
void replyLinkState(const Site& site, const Store& store, Response& response);
// POST /api/link/test (client): asks a backend for its events with an address and key, or the
// stored ones when no address is given, and answers how many it holds; stores nothing. Runs
// without the state lock, so a slow backend holds no page up.
void testBackendLink(Store& store, Request& request, Response& response);
// GET /api/published, POST /api/publish, POST /api/upload/<event>_<id>.jpg (backend).
void replyPublishedEvents(const Store& store, Response& response);
void publishEvent(Store& store, Request& request, Response& response);
// An upload may carry its guest link's token (X-Share-Token); the link then opens the photo.
void receiveBoothUpload(Store& store, PhotoStore& photos, ShareLedger& shares, Request& request, Response& response);

}  // namespace mirelo
