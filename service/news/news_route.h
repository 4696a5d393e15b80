// GET /api/news: the hub's events as server-sent events (text/event-stream), for as long as the
// page keeps the connection.
#pragma once

#include <chrono>
#include <memory>

#include "http.h"
#include "news_hub.h"

namespace mirelo {

// A comment line this often keeps the connection from looking idle, and finds a client that
// went away without a word.
inline constexpr auto kNewsKeepAlive = std::chrono::seconds(15);
// How often a waiting stream looks whether its client is still there (a cheap peek), so that a
// page that reloads or reconnects frees its listener at once.
inline constexpr auto kNewsClientCheck = std::chrono::milliseconds(250);
// The answer to one listener too many.
inline constexpr std::string_view kNewsFull = "实时状态连接过多，请关闭多余的页面后重试";

// Streams `hub`'s events from the request's Last-Event-ID on: one "id:", "event:" (the kind) and
// "data:" (JSON) block per event, ": keep-alive" comments between them. 503 kNewsFull when the
// listener limit is reached. The stream ends when the client goes, when the hub drops the
// listener for not reading, or when the hub closes. `alongside` is held as long as the stream
// runs (what its listener asked to be watched). The caller has checked who asks.
void streamNews(NewsHub& hub, Request& request, Response& response, std::shared_ptr<void> alongside = {});

// One event as the stream carries it.
std::string newsBlock(const std::string& id, const NewsEvent& event);

}  // namespace mirelo
