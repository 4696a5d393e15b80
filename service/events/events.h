// Events and their papers: the event list in its three shapes, one event's papers, and adding
// papers to an event, from the page or from another event.
#pragma once

#include "history.h"
#include "route.h"
#include "store.h"

namespace mirelo {

// GET /api/state[?summary=1]: the events, with what the page shows beside them.
// REQUIRES: store.mutex() held.
void replyEventState(const Site& site, const Store& store, const PhotoHistory& history, Request& request,
                     Response& response);
// GET /api/papers?event=…: one event with its papers. REQUIRES: store.mutex() held.
void replyEventPapers(const Store& store, Request& request, Response& response);

// POST /api/events/add-papers and /api/events/import-papers: the papers, checked, and when a
// target event is named, merged into it. Each reads and checks its body, then takes the state
// lock for the commit.
void addPapersToEvent(Store& store, Request& request, Response& response);
void importPapersToEvent(Store& store, Request& request, Response& response);
// Any other POST below /api/events/: the body is checked as theirs is, then refused.
void refuseUnknownEventRoute(Request& request, Response& response);

}  // namespace mirelo
