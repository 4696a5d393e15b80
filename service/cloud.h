// The cloud album: background upload of the photo history and the relayed cloud routes.
#pragma once

namespace mirelo {

class App;

class CloudAlbum {
 public:
  explicit CloudAlbum(App& app) : app_(app) {}

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace mirelo
