/*
 * Stores photos by name behind one put() interface, either as files in a folder or as objects in
 * an S3 bucket, and signs addresses for fetching them. photoStoreConfig() merges the process
 * environment with a settings file, checks the result, and hands it to makePhotoStore(), which
 * picks the store. The checks matter later: the S3 code joins endpoint, bucket and name into
 * addresses without escaping or checking them again. Uploads are signed by the HTTP client from
 * the settings it was built with, while presignedGet() computes its own signature and contacts
 * nobody.
 */
#include "photo_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <ctime>

#include <boost/url/parse.hpp>

#include "files.h"
#include "ids.h"
#include "log.h"
#include "media.h"
#include "text.h"

namespace mirelo {

namespace {

// The one text a caller gets for every S3 failure; the cause goes only to the log.
constexpr std::string_view kStoreDown = "照片存储暂不可用，请稍后重试";
constexpr auto kStoreTimeLimit = std::chrono::seconds(15);

bool shellSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The NAME=value lines of an environment file, read as systemd reads its EnvironmentFile: blank
// lines and lines starting with "#" or ";" skipped, white space around names and values dropped,
// a value in '…' taken verbatim, one in "…" with the shell's escapes (\" \\ \` \$; a backslash
// before a line end joins the lines), and in a bare value a backslash keeps the character after
// it. A line without "=" or a quote left open is refused rather than guessed at.
ErrorOr<std::map<std::string, std::string>> environmentFile(std::string_view text) {
  enum class In { Line, Name, BeforeValue, Bare, BareEscape, Single, Double, DoubleEscape, Comment };
  std::map<std::string, std::string> values;
  In in = In::Line;
  std::string name, value;
  std::size_t kept = 0;  // the bare value's length without its trailing white space
  int line = 1;
  // Ends an assignment and resets the state for the next line. Only the Bare state trims the
  // value: after a closing quote the state is BeforeValue, so spaces inside quotes survive. For "A
  // = x y  " the name "A " loses its space, kept stops at 3 after the y, and the stored value is
  // "x y". A name given twice keeps its last value.
  auto finish = [&] {
    while (!name.empty() && shellSpace(name.back())) name.pop_back();
    if (in == In::Bare) value.resize(kept);
    values[name] = value;
    name.clear();
    value.clear();
    in = In::Line;
  };
  for (const char c : text) {
    switch (in) {
      case In::Line:
        if (c == '#' || c == ';') {
          in = In::Comment;
        } else if (!shellSpace(c) && c != '\n') {
          name = c;
          in = In::Name;
        }
        break;
      case In::Name:
        if (c == '\n') return Status::Error("line " + std::to_string(line) + ": not NAME=value");
        if (c == '=') {
          in = In::BeforeValue;
        } else {
          name += c;
        }
        break;
      // Also the state after a closing quote, so adjoining pieces add up to one value: 'a' "b"
      // gives ab, the space between them dropped. A line end here stores what has been gathered,
      // which for "NAME=" is an empty string.
      case In::BeforeValue:
        if (c == '\n') {
          finish();
        } else if (c == '\'') {
          in = In::Single;
        } else if (c == '"') {
          in = In::Double;
        } else if (c == '\\') {
          in = In::BareEscape;
        } else if (!shellSpace(c)) {
          value += c;
          kept = value.size();
          in = In::Bare;
        }
        break;
      case In::Bare:
        if (c == '\n') {
          finish();
        } else if (c == '\\') {
          in = In::BareEscape;
        } else {
          value += c;
          if (!shellSpace(c)) kept = value.size();
        }
        break;
      // Moving kept past the escaped character makes it count as content, so an escaped space at
      // the end of a value is not trimmed. An escaped line end adds nothing and the value goes on
      // with the next line.
      case In::BareEscape:
        if (c != '\n') value += c;
        kept = value.size();
        in = In::Bare;
        break;
      case In::Single:
        if (c == '\'') {
          in = In::BeforeValue;
        } else {
          value += c;
        }
        break;
      case In::Double:
        if (c == '"') {
          in = In::BeforeValue;
        } else if (c == '\\') {
          in = In::DoubleEscape;
        } else {
          value += c;
        }
        break;
      // A backslash before any other character stays in the value: "\$5\x" becomes $5\x. Before a
      // line end both characters vanish.
      case In::DoubleEscape:
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        in = In::Double;
        break;
      case In::Comment:
        if (c == '\n') in = In::Line;
        break;
    }
    // Counted after the switch, so an error raised at a line end names the line it ends. Lines
    // joined by a backslash or held inside quotes count too.
    if (c == '\n') ++line;
  }
  // The text may end without a final line break, so an assignment still in progress is finished
  // here as a line end would do. For an open quote the number reported is the line where the text
  // ended.
  switch (in) {
    case In::Name: return Status::Error("line " + std::to_string(line) + ": not NAME=value");
    case In::Single:
    case In::Double:
    case In::DoubleEscape: return Status::Error("line " + std::to_string(line) + ": a quote is not closed");
    case In::BeforeValue:
    case In::Bare:
    case In::BareEscape: finish(); break;
    case In::Line:
    case In::Comment: break;
  }
  return values;
}

// Whether the address names this machine, so that plain http never leaves it.
bool loopbackHost(const boost::urls::url_view& url) {
  // Decided from the address text alone, with no name lookup: IPv4 and IPv6 literals are tested
  // for the loopback range, and among names only "localhost" passes, in any letter case.
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return equalsIgnoringCase(url.encoded_host(), "localhost");
    default: return false;
  }
}

}  // namespace

Status FolderPhotoStore::put(const std::string& name, std::string_view photo) {
  if (auto status = atomic(folder_ + "/" + name, photo); !status.ok()) return Status::IOError(status.error);
  return Status::Ok();
}

// settings_ is declared before client_ and so is initialized first; the client's options read
// settings_, not the parameter, which has been moved from by then.
S3PhotoStore::S3PhotoStore(S3Settings settings)
    : settings_(std::move(settings)),
      // A gateway whose disks stop answering holds requests open; the limit ends them well
      // inside the booth's own 25 s, so that the booth hears the 503 and keeps the photo.
      client_({.timeLimit = kStoreTimeLimit,
               .protocols = "http,https",
               .refuseRedirects = true,
               .keepConnections = true,
               .awsSigV4 = "aws:amz:" + settings_.region + ":s3",
               .awsAccessKey = settings_.accessKey,
               .awsSecretKey = settings_.secretKey}) {}

Status S3PhotoStore::put(const std::string& name, std::string_view photo) {
  // Names follow the photo rule (an identifier and the photo suffix), so they need no escaping in
  // a path.
  const std::string url = settings_.endpoint + "/" + settings_.bucket + "/" + name;
  // The hash header carries the SHA-256 of the very bytes sent as the body, so the two must be
  // built from the same photo. The answer is capped at 64 KiB, as it is needed only for its status
  // and an excerpt in the log.
  auto answer = client_.perform({.method = "PUT",
                                 .url = url,
                                 .headers = {"Content-Type: " + std::string(contentType(MediaKind::Photo)),
                                             "x-amz-content-sha256: " + sha256Hex(photo)},
                                 .body = {photo},
                                 .answerLimit = 64 * 1024});
  if (!answer) {
    logLine("photo store: " + answer.error());
    return Status::Unavailable(std::string(kStoreDown));
  }
  // Only 200 counts as stored; any other status, a redirect or another 2xx included, is reported
  // as Unavailable so that the sender keeps its photo.
  if (answer->status != 200) {
    logLine("photo store: PUT " + url + " answered " + std::to_string(answer->status) + ": " +
            answer->body.substr(0, 300));
    return Status::Unavailable(std::string(kStoreDown));
  }
  return Status::Ok();
}

ErrorOr<std::map<std::string, std::string>> readSettingsFile(const std::string& file) {
  struct stat about {};
  if (::stat(file.c_str(), &about) != 0) return std::map<std::string, std::string>{};
  // The mask covers every group and other permission bit: 0600 leaves 0 and passes, 0640 leaves
  // 040 and is refused. The check comes before the file is read.
  if (about.st_uid != 0 || (about.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Status::Error(file + ": must belong to root and be readable by root alone (chmod 600)");
  auto text = readFile(file);
  if (!text) return Status::Error(file + ": " + text.error());
  auto values = environmentFile(*text);
  if (!values) return Status::Error(file + ": " + values.error());
  return std::move(*values);
}

namespace {

// Returns the raw 32 bytes, not hex, because presignedGet() feeds each result in as the next key.
// They may include zero bytes, hence the string built with an explicit size.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. 0xAF gives 10 and
  // 15, so "af"; SigV4 wants its hashes and signature in lower case.
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// RFC 3986 unreserved characters stay; everything else is %XX, as SigV4 asks of query values.
std::string queryEncoded(std::string_view text) {
  // Upper case here, unlike hex(), because the encoded text is itself signed and SigV4 prescribes
  // it. The slashes in the credential come out as %2F.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string presignedGet(const std::string& scheme, const std::string& host, const std::string& path,
                         const S3Settings& settings, std::chrono::seconds expires,
                         std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Sized for 16 and 8 characters plus the terminating zero, as in "20240102T030405Z" and
  // "20240102". Both come from the same UTC time, so the day in the scope always agrees with the
  // stamp.
  char stamp[17], day[9];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  const std::string scope = std::string(day) + "/" + settings.region + "/s3/aws4_request";
  // Already in the canonical order: the parameters' names sort this way.
  std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256";
  query.append("&X-Amz-Credential=").append(queryEncoded(settings.accessKey + "/" + scope));
  query.append("&X-Amz-Date=").append(stamp);
  query.append("&X-Amz-Expires=").append(std::to_string(expires.count()));
  query.append("&X-Amz-SignedHeaders=host");
  // The canonical request, line by line: method, path, query, the host header, an empty line, the
  // signed header names, and the payload marker. Any difference from what the gateway rebuilds out
  // of the request, even one byte, changes the hash and the signature fails.
  std::string canonical = "GET\n";
  canonical.append(path).append("\n").append(query).append("\nhost:").append(host).append("\n\nhost\nUNSIGNED-PAYLOAD");
  std::string toSign = "AWS4-HMAC-SHA256\n";
  toSign.append(stamp).append("\n").append(scope).append("\n").append(sha256Hex(canonical));
  // The signing key is derived in a fixed order, day, region, service, terminator, matching the
  // parts of scope. Changing one without the other invalidates every address.
  std::string key = hmacSha256("AWS4" + settings.secretKey, day);
  key = hmacSha256(key, settings.region);
  key = hmacSha256(key, "s3");
  key = hmacSha256(key, "aws4_request");
  std::string url = scheme;
  url.append("://").append(host).append(path).append("?").append(query);
  // The signature is appended last because it is computed over the query without it.
  return url.append("&X-Amz-Signature=").append(hex(hmacSha256(key, toSign)));
}

std::string presignedPhotoGet(const S3Settings& settings, const std::string& name, std::chrono::seconds expires,
                              std::chrono::system_clock::time_point now) {
  const auto split = settings.endpoint.find("://");
  const std::string scheme = settings.endpoint.substr(0, split);
  const std::string host = split == std::string::npos ? settings.endpoint : settings.endpoint.substr(split + 3);
  // Bucket names and photo names need no escaping in a path.
  return presignedGet(scheme, host, "/" + settings.bucket + "/" + name, settings, expires, now);
}

ErrorOr<PhotoStoreConfig> photoStoreConfig(const std::function<std::string(const char*)>& environment,
                                           const std::string& file) {
  // Read before anything else, so a refused or malformed file fails the configuration even when
  // the environment sets every value.
  auto read = readSettingsFile(file);
  if (!read) return read.status();
  const std::map<std::string, std::string> fromFile = std::move(*read);
  // An empty environment variable counts as unset, so it cannot blank out a value from the file.
  auto value = [&](const char* name) {
    std::string given = environment(name);
    if (!given.empty()) return given;
    const auto found = fromFile.find(name);
    return found == fromFile.end() ? std::string() : found->second;
  };

  PhotoStoreConfig config;
  const std::string kind = value("MIRELO_PHOTO_STORE");
  // The folder store returns here, so leftover S3 settings are neither read nor checked.
  if (kind.empty() || kind == "folder") return config;
  if (kind != "s3") return Status::Error("MIRELO_PHOTO_STORE: \"folder\" or \"s3\", not \"" + kind + "\"");
  config.s3 = true;
  auto& s3 = config.settings;
  // Trailing slashes are dropped so that the path check below accepts the endpoint and joining it
  // with "/" and the bucket gives a single slash.
  s3.endpoint = value("MIRELO_S3_ENDPOINT");
  while (!s3.endpoint.empty() && s3.endpoint.back() == '/') s3.endpoint.pop_back();
  s3.bucket = value("MIRELO_S3_BUCKET");
  // Assigned only when given, which leaves the default region of S3Settings in place.
  if (auto region = value("MIRELO_S3_REGION"); !region.empty()) s3.region = std::move(region);
  s3.accessKey = value("MIRELO_S3_ACCESS_KEY");
  s3.secretKey = value("MIRELO_S3_SECRET_KEY");
  // The texts below never repeat the address: it may hold a key someone put there.
  const auto url = boost::urls::parse_uri(s3.endpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment())
    return Status::Error("MIRELO_S3_ENDPOINT: an http or https address without a path");
  if (url->has_userinfo())
    return Status::Error("MIRELO_S3_ENDPOINT: no user or password in the address; the keys go in "
                         "MIRELO_S3_ACCESS_KEY and MIRELO_S3_SECRET_KEY");
  const std::string insecure = value("MIRELO_S3_ALLOW_INSECURE_HTTP");
  // Checked even for an https endpoint, so a misspelled value is reported at once.
  if (!insecure.empty() && insecure != "yes" && insecure != "no")
    return Status::Error("MIRELO_S3_ALLOW_INSECURE_HTTP: \"yes\" or \"no\"");
  if (url->scheme() == "http" && !loopbackHost(*url) && insecure != "yes")
    return Status::Error("MIRELO_S3_ENDPOINT: plain http only to this machine (127.0.0.1, ::1, localhost); "
                         "use https, or set MIRELO_S3_ALLOW_INSECURE_HTTP=yes to send the photos unencrypted");
  // validID() alone is not enough for a bucket: the underscore is ruled out separately.
  if (!validID(s3.bucket) || s3.bucket.find('_') != std::string::npos)
    return Status::Error("MIRELO_S3_BUCKET: a bucket name (letters, digits and -)");
  if (!validID(s3.region)) return Status::Error("MIRELO_S3_REGION: a region name");
  if (s3.accessKey.empty() || s3.secretKey.empty())
    return Status::Error("MIRELO_S3_ACCESS_KEY and MIRELO_S3_SECRET_KEY must both be set");
  if (s3.accessKey.find(':') != std::string::npos) return Status::Error("MIRELO_S3_ACCESS_KEY: no ':' allowed");
  return config;
}

std::unique_ptr<PhotoStore> makePhotoStore(const PhotoStoreConfig& config, std::string folder) {
  // The S3 store gets its own copy of the settings and folder goes unused.
  if (config.s3) return std::make_unique<S3PhotoStore>(config.settings);
  return std::make_unique<FolderPhotoStore>(std::move(folder));
}

}  // namespace mirelo
