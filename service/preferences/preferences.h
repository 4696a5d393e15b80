// The capture preferences: the shooting page's grade sliders, kept in one small file.
#pragma once

#include "route.h"

namespace mirelo {

// GET /api/preferences: the stored record, zeros when none is stored.
// REQUIRES: the state lock held (it keeps the file to one writer).
void replyCapturePreferences(const Site& site, Response& response);
// POST /api/preferences: stores the record unless a newer one is stored.
// REQUIRES: the state lock held.
void saveCapturePreferences(const Site& site, Request& request, Response& response);

}  // namespace mirelo
