// Reading state.json straight into the records, without a document tree in between: the file can
// hold hundreds of megabytes of paper images, and start-up must stay quick.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "json.h"
#include "state.h"
#include "text.h"

namespace mirelo {

namespace {

enum class Frame { State, Events, Event, Papers, Paper, Config };

// Where the next value goes.
enum class Slot { None, Root, Events, Config, Papers, Text, Data, Skip };

struct StateHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  State* state = nullptr;
  std::shared_ptr<const void> owner;
  std::string_view whole;
  std::vector<Frame> frames;
  Slot slot = Slot::Root;
  std::string* text = nullptr;
  SharedText* data = nullptr;
  std::string key;
  std::string parts;  // a string value that arrived in pieces
  bool inParts = false;
  int skipDepth = 0;  // open containers inside a value that is ignored

  static bool fail(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  Event& event() { return state->Events->back(); }
  Paper& paper() { return event().Papers->back(); }

  // The slot of the next element of the array on top, or of nothing when an object is on top.
  void nextSlot() {
    slot = Slot::None;
    if (frames.empty()) return;
    if (frames.back() == Frame::Events || frames.back() == Frame::Papers) slot = Slot::Root;  // an element
  }

  bool beginElementObject(boost::system::error_code& ec) {
    if (frames.back() == Frame::Events) {
      state->Events->emplace_back();
      frames.push_back(Frame::Event);
    } else if (frames.back() == Frame::Papers) {
      event().Papers->emplace_back();
      frames.push_back(Frame::Paper);
    } else {
      return fail(ec);
    }
    slot = Slot::None;
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    if (skipDepth > 0 || slot == Slot::Skip) {
      ++skipDepth;
      return true;
    }
    switch (slot) {
      case Slot::Root:
        if (frames.empty()) {
          frames.push_back(Frame::State);
          slot = Slot::None;
          return true;
        }
        return beginElementObject(ec);
      case Slot::Config:
        frames.push_back(Frame::Config);
        slot = Slot::None;
        return true;
      default:
        return fail(ec);
    }
  }

  bool endContainer() {
    if (skipDepth > 0) {
      if (--skipDepth == 0) nextSlot();
      return true;
    }
    frames.pop_back();
    nextSlot();
    return true;
  }

  bool on_object_end(std::size_t, boost::system::error_code&) { return endContainer(); }

  bool on_array_begin(boost::system::error_code& ec) {
    if (skipDepth > 0 || slot == Slot::Skip) {
      ++skipDepth;
      return true;
    }
    if (slot == Slot::Events) {
      state->Events.emplace();
      frames.push_back(Frame::Events);
    } else if (slot == Slot::Papers) {
      event().Papers.emplace();
      frames.push_back(Frame::Papers);
    } else {
      return fail(ec);
    }
    slot = Slot::Root;
    return true;
  }

  bool on_array_end(std::size_t, boost::system::error_code&) { return endContainer(); }

  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    if (skipDepth == 0) key.append(part);
    return true;
  }

  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    if (skipDepth > 0) return true;
    key.append(part);
    slot = Slot::Skip;
    auto is = [&](std::string_view name) { return equalsIgnoringCase(name, key); };
    switch (frames.back()) {
      case Frame::State:
        if (is("events")) slot = Slot::Events;
        else if (is("config")) slot = Slot::Config;
        else if (is("synced")) slot = Slot::Text, text = &state->Synced;
        break;
      case Frame::Config:
        if (is("server")) slot = Slot::Text, text = &state->config.Server;
        else if (is("token")) slot = Slot::Text, text = &state->config.Token;
        break;
      case Frame::Event:
        if (is("id")) slot = Slot::Text, text = &event().ID;
        else if (is("name")) slot = Slot::Text, text = &event().Name;
        else if (is("date")) slot = Slot::Text, text = &event().Date;
        else if (is("papers")) slot = Slot::Papers;
        else if (is("version")) slot = Slot::Text, text = &event().Version;
        break;
      case Frame::Paper:
        if (is("id")) slot = Slot::Text, text = &paper().ID;
        else if (is("name")) slot = Slot::Text, text = &paper().Name;
        else if (is("data")) slot = Slot::Data, data = &paper().Data;
        else if (is("version")) slot = Slot::Text, text = &paper().Version;
        break;
      default:
        break;
    }
    key.clear();
    return true;
  }

  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code& ec) {
    if (skipDepth > 0 || slot == Slot::Skip) return true;
    if (slot != Slot::Text && slot != Slot::Data) return fail(ec);
    parts.append(part);
    inParts = true;
    return true;
  }

  bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
    if (skipDepth > 0) return true;
    if (slot == Slot::Text) {
      if (inParts) {
        parts.append(part);
        *text = std::move(parts);
      } else {
        text->assign(part);
      }
    } else if (slot == Slot::Data) {
      const char* begin = whole.data();
      if (!inParts && part.data() >= begin && part.data() + part.size() <= begin + whole.size()) {
        *data = SharedText(owner, part);  // unescaped text: point into the file
      } else {
        parts.append(part);
        *data = SharedText(std::move(parts));
      }
    } else if (slot != Slot::Skip) {
      return fail(ec);
    }
    parts.clear();
    inParts = false;
    nextSlot();
    return true;
  }

  // Every field of the state is text, a list or a record: other values fit only ignored keys.
  bool scalar(boost::system::error_code& ec) {
    if (skipDepth > 0) return true;
    if (slot != Slot::Skip) return fail(ec);
    nextSlot();
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }

  bool on_null(boost::system::error_code&) {
    if (skipDepth > 0) return true;
    if (slot == Slot::Events) state->Events.reset();
    else if (slot == Slot::Papers) event().Papers.reset();
    else if (slot == Slot::Root && !frames.empty()) {
      // A null element of a list is a record with every field empty.
      if (frames.back() == Frame::Events) state->Events->emplace_back();
      else event().Papers->emplace_back();
    }
    nextSlot();
    return true;
  }

  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

ErrorOr<State> loadState(std::shared_ptr<const void> owner, std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::basic_parser<StateHandler> parser(options);
  State result;
  parser.handler().state = &result;
  parser.handler().owner = std::move(owner);
  parser.handler().whole = text;
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Status::InvalidArgument("json: " + ec.message());
  return result;
}

namespace {

// The state file's bytes, read once at start-up. Paper images are used where they lie in it, so
// it lives as long as any of them. Read, not mapped: a file mapping would be shared with whoever
// rewrites state.json in place (a backup restored with cp, an editor), and the first touch of a
// page past the new end of the file would kill the service.
class FileText {
 public:
  FileText() = default;
  ~FileText() {
    if (mapping_ != MAP_FAILED) ::munmap(mapping_, mappingSize_);
  }
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  // Reads the whole file from `fd`; `expected` is its size when the reading began.
  bool read(int fd, std::size_t expected) {
    if (!reserve(expected + 1)) return false;
    for (;;) {
      if (size_ == capacity_ && !reserve(capacity_ * 2)) return false;
      const ssize_t got = ::read(fd, address_ + size_, capacity_ - size_);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_ += static_cast<std::size_t>(got);
    }
  }
  std::string_view text() const { return size_ == 0 ? std::string_view() : std::string_view(address_, size_); }

 private:
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  // Memory in huge pages where the system has them: the read faults in one page per 2 MiB instead
  // of one per 4 KiB, which on a virtual machine is the difference between 0.1 s and 1 s for a
  // state of 200 MB.
  bool reserve(std::size_t wanted) {
    const std::size_t capacity = (wanted + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t mappingSize = capacity + kHugePage;
    void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    const auto start = (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    char* address = reinterpret_cast<char*>(start);
    (void)::madvise(address, capacity, MADV_HUGEPAGE);
    if (mapping_ != MAP_FAILED) {
      std::memcpy(address, address_, size_);
      ::munmap(mapping_, mappingSize_);
    }
    mapping_ = mapping;
    mappingSize_ = mappingSize;
    address_ = address;
    capacity_ = capacity;
    return true;
  }

  void* mapping_ = MAP_FAILED;
  std::size_t mappingSize_ = 0;
  char* address_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

ErrorOr<State> readStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return State{};
    return Status::IOError("open " + path + ": " + std::strerror(errno));
  }
  auto file = std::make_shared<FileText>();
  struct stat info{};
  const bool read = ::fstat(fd, &info) == 0 && file->read(fd, static_cast<std::size_t>(info.st_size));
  const int readError = errno;
  ::close(fd);
  if (!read) return Status::IOError("read " + path + ": " + std::strerror(readError));
  const std::string_view text = file->text();
  return loadState(std::move(file), text);
}

}  // namespace mirelo
