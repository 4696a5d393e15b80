// Where a backend keeps the photos its booths send: a folder on this machine (the default) or an
// S3-compatible bucket, chosen by configuration. Either way a photo is kept under its name,
// replacing one of the same name, and put() returns only once the store holds it whole.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http_client.h"
#include "status.h"

namespace mirelo {

class PhotoStore {
 public:
  virtual ~PhotoStore() = default;
  // Keeps `photo` as `name`. Unavailable when the store cannot be reached or refused it: the
  // sender still holds the photo and sends it again later.
  virtual Status put(const std::string& name, std::string_view photo) = 0;
};

// Files in `folder`, each written whole before it takes its name.
class FolderPhotoStore : public PhotoStore {
 public:
  explicit FolderPhotoStore(std::string folder) : folder_(std::move(folder)) {}
  Status put(const std::string& name, std::string_view photo) override;

 private:
  const std::string folder_;
};

struct S3Settings {
  // "http(s)://host[:port]"; objects are addressed path-style, endpoint/bucket/name.
  std::string endpoint;
  std::string bucket;
  std::string region = "us-east-1";
  std::string accessKey;
  std::string secretKey;
};

class S3PhotoStore : public PhotoStore {
 public:
  explicit S3PhotoStore(S3Settings settings);
  Status put(const std::string& name, std::string_view photo) override;

 private:
  const S3Settings settings_;
  HttpClient client_;
};

// The photo store's configuration: MIRELO_PHOTO_STORE ("folder", the default, or "s3") and for
// s3 MIRELO_S3_ENDPOINT, MIRELO_S3_BUCKET, MIRELO_S3_REGION, MIRELO_S3_ACCESS_KEY and
// MIRELO_S3_SECRET_KEY, each from `environment` or else from the lines NAME=value of `file`
// when it exists, read as systemd reads an EnvironmentFile (quotes removed). The file holds a
// secret, so it is refused unless it is root's and no one else may read it. The endpoint carries
// no user information, and plain http goes only to this machine unless
// MIRELO_S3_ALLOW_INSECURE_HTTP is "yes". Error texts never hold the secret.
struct PhotoStoreConfig {
  bool s3 = false;
  S3Settings settings;
};
ErrorOr<PhotoStoreConfig> photoStoreConfig(const std::function<std::string(const char*)>& environment,
                                           const std::string& file);

// The NAME=value lines of a settings file that holds a secret (photo-store.conf, database.conf),
// read as above; none when the file does not exist. Refused unless root's and no one else's.
ErrorOr<std::map<std::string, std::string>> readSettingsFile(const std::string& file);
// An address that lets whoever holds it GET one object for `expires` from `now`, signed with
// AWS Signature V4 in its query (UNSIGNED-PAYLOAD, only the host signed): `host` as the request
// will name it, `path` already encoded as sent.
std::string presignedGet(const std::string& scheme, const std::string& host, const std::string& path,
                         const S3Settings& settings, std::chrono::seconds expires,
                         std::chrono::system_clock::time_point now);
// The same for the photo `name` of the configured bucket, addressed path-style.
std::string presignedPhotoGet(const S3Settings& settings, const std::string& name, std::chrono::seconds expires,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The store the configuration names; a folder store in `folder` by default.
std::unique_ptr<PhotoStore> makePhotoStore(const PhotoStoreConfig& config, std::string folder);

}  // namespace mirelo
