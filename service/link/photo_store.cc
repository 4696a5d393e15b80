#include "photo_store.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <sstream>

#include "files.h"
#include "ids.h"
#include "log.h"
#include "media.h"

namespace mirelo {

namespace {

constexpr std::string_view kStoreDown = "照片存储暂不可用，请稍后重试";

}  // namespace

Status FolderPhotoStore::put(const std::string& name, std::string_view photo) {
  if (auto status = atomic(folder_ + "/" + name, photo); !status.ok()) return Status::IOError(status.error);
  return Status::Ok();
}

S3PhotoStore::S3PhotoStore(S3Settings settings)
    : settings_(std::move(settings)),
      // A gateway whose disks stop answering holds requests open; the limit ends them.
      client_({.timeLimit = std::chrono::seconds(60),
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
  if (answer->status != 200) {
    logLine("photo store: PUT " + url + " answered " + std::to_string(answer->status) + ": " +
            answer->body.substr(0, 300));
    return Status::Unavailable(std::string(kStoreDown));
  }
  return Status::Ok();
}

ErrorOr<PhotoStoreConfig> photoStoreConfig(const std::function<std::string(const char*)>& environment,
                                           const std::string& file) {
  std::map<std::string, std::string> fromFile;
  struct stat about {};
  if (::stat(file.c_str(), &about) == 0) {
    if (about.st_uid != 0 || (about.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      return Status::Error(file + ": must belong to root and be readable by root alone (chmod 600)");
    auto text = readFile(file);
    if (!text) return Status::Error(file + ": " + text.error());
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const auto equals = line.find('=');
      if (equals == std::string::npos) return Status::Error(file + ": a line without NAME=value");
      fromFile[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  auto value = [&](const char* name) {
    std::string given = environment(name);
    if (!given.empty()) return given;
    const auto found = fromFile.find(name);
    return found == fromFile.end() ? std::string() : found->second;
  };

  PhotoStoreConfig config;
  const std::string kind = value("MIRELO_PHOTO_STORE");
  if (kind.empty() || kind == "folder") return config;
  if (kind != "s3") return Status::Error("MIRELO_PHOTO_STORE: \"folder\" or \"s3\", not \"" + kind + "\"");
  config.s3 = true;
  auto& s3 = config.settings;
  s3.endpoint = value("MIRELO_S3_ENDPOINT");
  while (!s3.endpoint.empty() && s3.endpoint.back() == '/') s3.endpoint.pop_back();
  s3.bucket = value("MIRELO_S3_BUCKET");
  if (auto region = value("MIRELO_S3_REGION"); !region.empty()) s3.region = std::move(region);
  s3.accessKey = value("MIRELO_S3_ACCESS_KEY");
  s3.secretKey = value("MIRELO_S3_SECRET_KEY");
  const auto url = boost::urls::parse_uri(s3.endpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty() ||
      !url->encoded_path().empty() || url->has_query())
    return Status::Error("MIRELO_S3_ENDPOINT: an http or https address without a path");
  if (!validID(s3.bucket) || s3.bucket.find('_') != std::string::npos)
    return Status::Error("MIRELO_S3_BUCKET: a bucket name (letters, digits and -)");
  if (!validID(s3.region)) return Status::Error("MIRELO_S3_REGION: a region name");
  if (s3.accessKey.empty() || s3.secretKey.empty())
    return Status::Error("MIRELO_S3_ACCESS_KEY and MIRELO_S3_SECRET_KEY must both be set");
  if (s3.accessKey.find(':') != std::string::npos) return Status::Error("MIRELO_S3_ACCESS_KEY: no ':' allowed");
  return config;
}

std::unique_ptr<PhotoStore> makePhotoStore(const PhotoStoreConfig& config, std::string folder) {
  if (config.s3) return std::make_unique<S3PhotoStore>(config.settings);
  return std::make_unique<FolderPhotoStore>(std::move(folder));
}

}  // namespace mirelo
